// Formatting helpers of the panel and the query building of the API client.
// Pure functions without any DOM, so that node can import and test them.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// A bit rate in kb/s as text: "0 kb/s", "512 kb/s", "1.5 Mb/s".
export function kbps(v) {
  if (!v) return '0 kb/s';
  if (v >= 1000) return `${(v / 1000).toFixed(1)} Mb/s`;
  return `${v} kb/s`;
}

// A timestamp as the browser's local date and time; what is not a date is
// shown as it came.
export function date(v) {
  if (v === null || v === undefined || v === '') return '—';
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return String(v);
  return d.toLocaleString();
}

// A size in bytes in the largest unit that keeps it at or above 1.
export function bytes(v) {
  if (v === null || v === undefined) return '—';
  let n = Number(v);
  if (!Number.isFinite(n)) return '—';
  let unit = 0;
  while (n >= 1024 && unit < BYTE_UNITS.length - 1) {
    n /= 1024;
    unit++;
  }
  return `${unit < 2 ? n.toFixed(0) : n.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

// An uptime in seconds: "2d 5h", "5h 12m", "12m"; 0 is "0m".
export function duration(s) {
  if (s === null || s === undefined) return '—';
  const total = Math.max(0, Math.floor(Number(s) || 0));
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

// The first message the API gave for `field` in a failed call, else null.
export function fieldError(err, field) {
  const list = err && err.errors ? err.errors[field] : undefined;
  return Array.isArray(list) && list.length > 0 ? list[0] : null;
}

function numeric(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The height of `point`'s bar in per cent of the chart: scaled to the
// largest value of `field`, with a floor so that small and zero values still
// show as a sliver.
export function barHeight(points, point, field) {
  let top = 1;
  for (const p of points || []) top = Math.max(top, numeric(p ? p[field] : 0));
  const v = numeric(point ? point[field] : 0);
  return v > 0 ? Math.max(2, (v / top) * 100) : 1.5;
}

function two(n) {
  return String(n).padStart(2, '0');
}

// A bar's tooltip: its local time as hh:mm, " · ", and its value in the
// field's unit.
export function barTitle(point, field) {
  const p = point || {};
  let time = '';
  if (p.at) {
    const d = new Date(p.at);
    if (!Number.isNaN(d.getTime())) time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  const v = p[field];
  let value;
  if (field.endsWith('kbps')) value = kbps(v);
  else if (field.endsWith('bytes')) value = bytes(v);
  else value = String(v ?? 0);
  return `${time} · ${value}`;
}

// `url` with the query's entries appended as form pairs in their order;
// null, absent and empty values are left out.
export function withQuery(url, query) {
  if (!query) return url;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === null || v === undefined || v === '') continue;
    params.append(k, String(v));
  }
  const qs = params.toString();
  if (qs === '') return url;
  return url + (url.includes('?') ? '&' : '?') + qs;
}
