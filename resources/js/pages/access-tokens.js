// The lines page: a paged, searchable list of access tokens and the dialog
// that creates or edits one with its bouquets.
import { field, loadList, nullEmpty, recordDialog } from './record-dialog.js';

const pad = (n, width = 2) => String(n).padStart(width, '0');
const minutePattern = /^(\d{4,})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/;

// The dialog's field works in the browser's local time while the API stores
// and reads UTC, so the form converts at both ends: a stored instant
// ("2030-01-01T00:00:00.000000Z") is shown as the local minute, and a typed
// local minute is sent as the UTC "year-month-dayThh:mm" text.
export function localMinute(stamp) {
  const m = minutePattern.exec(stamp || '');
  if (!m) return '';
  const d = new Date(Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5]));
  if (Number.isNaN(d.getTime())) return '';
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function utcMinute(local) {
  const m = minutePattern.exec(local || '');
  if (!m) return local;
  const d = new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5]);
  if (Number.isNaN(d.getTime())) return local;
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}` +
    `T${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
}

// The form of a new record.
const defaults = () => ({
  name: '', token: '', is_active: true, expires_at: '',
  max_sessions: '', notes: '', bouquet_ids: [],
});

export default function accessTokensPage() {
  return {
    ...recordDialog('/access_token', defaults),
    tokens: [],
    meta: null,
    filters: { search: '', is_active: '', page: 1 },
    bouquets: [],

    init() {
      this.load();
      loadList('/bouquet', { per_page: 100 }, (res) => { this.bouquets = res.data || []; }, true);
      const refilter = () => { this.filters.page = 1; this.load(); };
      this.$watch('filters.search', refilter);
      this.$watch('filters.is_active', refilter);
    },

    destroy() {},

    async load() {
      this.loading = true;
      await loadList('/access_token', { ...this.filters, per_page: 25 }, (res) => {
        this.tokens = res.data || [];
        this.meta = res.meta || null;
      });
      this.loading = false;
    },

    go(page) {
      const last = this.meta ? this.meta.last_page : 1;
      if (page < 1 || page > last) return;
      this.filters.page = page;
      this.load();
    },


    formOf(t) {
      return {
        name: field(t, 'name'),
        is_active: !!t.is_active,
        expires_at: localMinute(t.expires_at),
        max_sessions: field(t, 'max_sessions'),
        notes: field(t, 'notes'),
        bouquet_ids: [...(t.bouquet_ids || [])],
      };
    },

    payload(body) {
      nullEmpty(body, ['expires_at', 'max_sessions', 'notes']);
      if (body.expires_at !== null) body.expires_at = utcMinute(body.expires_at);
      if (body.token === '' || body.token === null) delete body.token;
      return body;
    },

    hasBouquet(id) {
      return this.form.bouquet_ids.includes(id);
    },

    toggleBouquet(id) {
      const ids = this.form.bouquet_ids;
      this.form.bouquet_ids = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
    },

    reach(t) {
      const names = t.bouquet_names || [];
      return names.length ? names.join(', ') : 'all channels';
    },

    sessions(t) {
      const max = t.max_sessions === null || t.max_sessions === undefined ? '∞' : t.max_sessions;
      return `${t.active_sessions || 0} / ${max}`;
    },

    barWidth(t) {
      const active = t.active_sessions || 0;
      if (t.max_sessions) return Math.min(100, (active / t.max_sessions) * 100);
      return active > 0 ? 100 : 0;
    },

    barFull(t) {
      return !!t.max_sessions && (t.active_sessions || 0) >= t.max_sessions;
    },

    status(t) {
      if (t.is_usable) return 'active';
      return t.is_active ? 'expired' : 'inactive';
    },

    rotate(t) {
      return this.confirmed(
        `Regenerate token "${t.name}"? Existing players using it will stop working.`,
        'POST', `/access_token/${t.id}/regenerate`);
    },

    removeLine(t) {
      return this.remove(t, `Delete token "${t.name}"?`);
    },
  };
}
