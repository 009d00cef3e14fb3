// The overview page: the media server's state, the live figures, the 24-hour
// chart, the host's resources, the channels, the latest events, the most
// watched channels and the panel reset. Everything is polled every 4 s.
import Alpine from 'alpinejs';
import { api } from '../lib/api.js';
import { kbps, bytes, fieldError } from '../lib/format.js';

const POLL_MS = 4000;
const HISTORY_LABELS = ['-24h', '-18h', '-12h', '-6h', 'now'];
const TOP_CHANNELS = 6;

function two(n) {
  return String(n).padStart(2, '0');
}

// A timestamp as the browser's local hh:mm; empty when it is no date.
export function clock(at) {
  if (!at) return '';
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? '' : `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Enabled channels that are not online; a summary counting more online than
// enabled channels is not a negative offline count.
export function offlineCount(summary) {
  const c = summary && summary.channels;
  if (!c) return 0;
  return Math.max(0, (Number(c.enabled) || 0) - (Number(c.online) || 0));
}

// The channels someone watches, most viewers first.
export function topChannels(channels) {
  return (channels || [])
    .filter((c) => ((c.status && c.status.viewers) || 0) > 0)
    .sort((a, b) => b.status.viewers - a.status.viewers)
    .slice(0, TOP_CHANNELS);
}

// "peak <value> at hh:mm" of the charted field; on a tie the earliest
// point wins.
export function peakText(points, field) {
  if (!points || points.length === 0) return '';
  let best = points[0];
  for (const p of points) {
    if ((Number(p[field]) || 0) > (Number(best[field]) || 0)) best = p;
  }
  const v = Number(best[field]) || 0;
  return `peak ${field === 'viewers' ? v : kbps(v)} at ${clock(best.at)}`;
}

// The colour of a meter's bar at `percent` used.
export function meterTone(percent) {
  if (percent > 85) return 'bg-bad';
  if (percent > 65) return 'bg-warn';
  return 'bg-signal';
}

// The colour of an event's level text.
export function levelTone(level) {
  switch (Number(level)) {
    case 4: return 'text-bad';
    case 3: return 'text-warn';
    case 2: return 'text-signal';
    default: return 'text-muted';
  }
}

function meter(label, value, sub) {
  const known = value !== null && value !== undefined;
  const percent = known ? Number(value) || 0 : 0;
  return {
    label,
    text: known ? `${value}%` : 'n/a',
    width: `${Math.min(100, Math.max(0, percent))}%`,
    tone: meterTone(percent),
    sub,
  };
}

// The meters of the "Server" card: CPU, memory, then one per disk.
export function meters(r) {
  if (!r) return [];
  const load = Array.isArray(r.load_average) && r.load_average.length > 0
    ? `load ${r.load_average.join(' / ')}` : '';
  const memory = r.memory_total_bytes !== null && r.memory_total_bytes !== undefined
    ? `${bytes(r.memory_used_bytes)} / ${bytes(r.memory_total_bytes)}` : '';
  const out = [meter('CPU', r.cpu_percent, load), meter('Memory', r.memory_percent, memory)];
  for (const [name, d] of Object.entries(r.disks || {})) {
    const total = Number(d.total_bytes) || 0;
    const free = Number(d.free_bytes) || 0;
    out.push(meter(`Disk · ${name}`, d.used_percent ?? 0, `${bytes(total - free)} / ${bytes(total)}`));
  }
  return out;
}

export default function dashboardPage() {
  return {
    loading: true,
    summary: null,
    resources: null,
    channels: [],
    history: [],
    historyLabels: HISTORY_LABELS,
    chart: 'egress_kbps',
    events: [],
    timer: null,
    updatedAgo: '',
    resetModal: false,
    resetPassword: '',
    resetConfirmed: false,
    resetting: false,
    resetError: '',

    init() {
      this.refresh().then(() => {
        if (!this.resetting) this.startPolling();
      });
    },
    destroy() {
      this.stopPolling();
    },
    startPolling() {
      this.stopPolling();
      this.timer = setInterval(() => this.refresh(), POLL_MS);
    },
    stopPolling() {
      if (this.timer) clearInterval(this.timer);
      this.timer = null;
    },

    async refresh() {
      // These three may fail alone: the rest of the page still updates.
      const optional = (p) => p.catch(() => null);
      try {
        const [summary, channels, resources, history, events] = await Promise.all([
          api('GET', '/dashboard'),
          api('GET', '/channel', null, { per_page: 100 }),
          optional(api('GET', '/server/resources')),
          optional(api('GET', '/stats/history', null, { hours: 24, buckets: 48 })),
          optional(api('GET', '/event', null, { per_page: 8 })),
        ]);
        this.summary = summary;
        this.resources = resources;
        this.history = (history && history.points) || [];
        this.events = (events && events.data) || [];
        this.channels = (channels && channels.data) || [];
        this.updatedAgo = 'just now';
      } catch (e) {
        Alpine.store('toast').push(e.message, 'error');
      } finally {
        this.loading = false;
      }
    },

    get reachable() {
      return !!(this.summary && this.summary.server && this.summary.server.reachable);
    },
    get unreachable() {
      return !!(this.summary && this.summary.server && !this.summary.server.reachable);
    },
    get statusLine() {
      if (this.loading && !this.summary) return 'loading…';
      if (!this.reachable) return 'media core unreachable';
      let line = `media core ${this.summary.server.version || ''} · all systems normal`;
      if (this.updatedAgo) line += ` · updated ${this.updatedAgo}`;
      return line;
    },
    get offline() {
      return offlineCount(this.summary);
    },
    get liveText() {
      const c = this.summary && this.summary.channels;
      return c ? `${c.online} / ${c.enabled}` : '–';
    },
    traffic(dir) {
      const s = this.summary;
      const key = `${dir}_bytes`;
      const t = (s && s.traffic) || {};
      return `today ${bytes(t.today && t.today[key])} · 24h ${bytes(t.last_24h && t.last_24h[key])}`;
    },
    get top() {
      return topChannels(this.channels);
    },
    get peak() {
      return peakText(this.history, this.chart);
    },
    get meters() {
      return meters(this.resources);
    },
    levelTone,
    clock,

    openReset() {
      this.resetPassword = '';
      this.resetConfirmed = false;
      this.resetError = '';
      this.resetModal = true;
    },
    get canReset() {
      return this.resetConfirmed && this.resetPassword !== '' && !this.resetting;
    },
    async submitReset() {
      if (!this.canReset) return;
      this.resetError = '';
      this.resetting = true;
      this.stopPolling();
      try {
        const res = await api('POST', '/server/reset', { password: this.resetPassword });
        Alpine.store('toast').push((res && res.message) || 'The panel was reset');
        window.location.href = (res && res.redirect) || '/install';
      } catch (e) {
        this.resetError = fieldError(e, 'password') || e.message;
        this.resetting = false;
        this.startPolling();
      }
    },
  };
}
