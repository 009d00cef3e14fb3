// The settings page: server updates, the server's address with its restart,
// the panel settings, guide sources, integration keys and webhooks.
//
// The component reaches the API and the stores through Alpine's magics
// (this.$api, this.$store), so this module imports nothing that needs a
// DOM and node can load it for the address helpers below.
import { fieldError } from '../lib/format.js';

// The public URL as it is stored: null when empty; with HTTPS on, an
// "http://" address becomes "https://" and a trailing ":443" goes, since
// the certificate's server answers there without a port.
export function publicUrlToSend(typed, httpsOn) {
  let url = String(typed ?? '').trim();
  if (url === '') return null;
  if (httpsOn) {
    if (url.toLowerCase().startsWith('http://')) url = 'https://' + url.slice('http://'.length);
    url = url.replace(/:443\/?$/, '');
  }
  return url;
}

// Whether an address names port 443 in its authority.
function names443(url) {
  return /^[a-z][a-z0-9+.-]*:\/\/[^/?#]*:443(?=[/?#]|$)/i.test(url);
}

// Where the browser goes once the server has restarted. The address as
// typed (this page's origin when empty), except with HTTPS on and port 443
// typed: the typed "http://…:443" cannot load once HTTPS holds that port,
// so the address that was sent is the one that answers.
export function reopenAddress(typed, sent, httpsOn, origin) {
  let base = String(typed ?? '').trim();
  if (httpsOn && names443(base) && sent) base = sent;
  if (base === '') base = String(origin ?? '');
  return base.replace(/\/+$/, '') + '/settings#server';
}

// Colour of an update's status text; whole class names so that the
// stylesheet holds them. The dots below take the text colour too.
export function updateTone(status) {
  switch (Number(status)) {
    case 1: return 'text-signal';
    case 2: return 'text-warn';
    case 3: return 'text-muted';
    case 4: return 'text-signal';
    case 5: return 'text-bad';
    default: return 'text-muted';
  }
}

export function updateDot(u) {
  if (Number(u.status) === 5) return 'text-bad';
  if (Number(u.status) === 4 || u.is_pending) return 'text-signal';
  return 'text-dim';
}

export function sourceDot(s) {
  if (s.last_error) return 'text-bad';
  if (s.last_imported_at) return 'text-signal';
  return 'text-dim';
}

export function hookDot(h) {
  if (h.last_error) return 'text-bad';
  if (h.is_active) return 'text-signal';
  return 'text-dim';
}

const RESTART_DELAY_MS = 6000;

export default function settingsPage() {
  return {
    loading: true,
    saving: false,
    testing: false,
    form: null,
    errors: {},
    epg: [],
    epgForm: { name: '', url: '' },
    epgBusy: null,
    updates: [],
    updateBusy: null,
    openLog: null,
    keys: [],
    scopeOptions: {},
    keyModal: false,
    keyForm: { name: '', scopes: ['*'] },
    newKey: null,
    hooks: [],
    eventOptions: {},
    hookModal: false,
    hookForm: { name: '', url: '', events: ['*'] },
    newSecret: null,
    hookBusy: null,
    restarting: false,
    restartNote: '',
    reopenTimer: null,

    updateTone,
    updateDot,
    sourceDot,
    hookDot,

    init() {
      // However a dialog closes (✕, Escape, a click outside, Done), the
      // plain key or secret it showed goes with it.
      this.$watch('keyModal', (open) => { if (!open) this.newKey = null; });
      this.$watch('hookModal', (open) => { if (!open) this.newSecret = null; });
      this.loadSettings();
      this.loadSources();
      this.loadUpdates();
      this.loadKeys();
      this.loadHooks();
    },

    destroy() {
      clearTimeout(this.reopenTimer);
    },

    error(field) {
      return fieldError({ errors: this.errors }, field);
    },

    toast(message, type = 'success') {
      this.$store.toast.push(message, type);
    },

    fail(err) {
      this.toast(err?.message ?? String(err), 'error');
    },

    // ---- loads ----

    async loadSettings() {
      try {
        const s = await this.$api('GET', '/setting');
        if (s) this.form = s;
      } catch (err) {
        this.fail(err);
      } finally {
        this.loading = false;
      }
    },

    // The lists below keep what they show when a load fails.
    async loadSources() {
      try {
        const r = await this.$api('GET', '/epg_source');
        if (r) this.epg = r.data ?? [];
      } catch { /* kept as it was */ }
    },

    async loadUpdates() {
      try {
        const r = await this.$api('GET', '/server_update', null, { per_page: 50 });
        if (r) this.updates = r.data ?? [];
      } catch { /* kept as it was */ }
    },

    async loadKeys() {
      try {
        const r = await this.$api('GET', '/integration_key', null, { per_page: 100 });
        if (r) {
          this.keys = r.data ?? [];
          this.scopeOptions = r.scopes ?? {};
        }
      } catch { /* kept as it was */ }
    },

    async loadHooks() {
      try {
        const r = await this.$api('GET', '/webhook', null, { per_page: 100 });
        if (r) {
          this.hooks = r.data ?? [];
          this.eventOptions = r.events ?? {};
        }
      } catch { /* kept as it was */ }
    },

    // ---- settings ----

    async save() {
      this.saving = true;
      this.errors = {};
      const body = { ...this.form };
      delete body.telegram_bot_token_set;
      try {
        const r = await this.$api('PUT', '/setting', body);
        if (r) this.toast(r.message);
        await this.loadSettings();
      } catch (err) {
        this.errors = err?.errors ?? {};
        this.fail(err);
      } finally {
        this.saving = false;
      }
    },

    async saveAndRestart() {
      this.errors = {};
      this.restarting = true;
      const typed = this.form.public_url ?? '';
      const httpsOn = Boolean(this.form.https_enabled);
      const sent = publicUrlToSend(typed, httpsOn);
      const host = String(this.form.public_host ?? '').trim();
      try {
        await this.$api('PUT', '/setting', {
          public_url: sent,
          public_host: host === '' ? null : host,
          http_port: this.form.http_port,
          https_enabled: httpsOn,
        });
        const r = await this.$api('POST', '/server/restart');
        const address = reopenAddress(typed, sent, httpsOn, window.location.origin);
        const note = `${r?.message || 'Restarting'} — reopening ${address}`;
        this.restartNote = note;
        this.toast(note);
        this.reopenTimer = setTimeout(() => this.reopen(address), RESTART_DELAY_MS);
      } catch (err) {
        this.errors = err?.errors ?? {};
        this.restarting = false;
        this.fail(err);
      }
    },

    // Loads the address afresh: when it is this page with another anchor,
    // assigning it would only scroll, and the restarted server would never
    // be asked.
    reopen(address) {
      const target = new URL(address, window.location.href);
      const here = new URL(window.location.href);
      if (target.origin === here.origin && target.pathname === here.pathname && target.search === here.search) {
        window.location.hash = target.hash;
        window.location.reload();
      } else {
        window.location.href = target.href;
      }
    },

    async testTelegram() {
      this.testing = true;
      try {
        const r = await this.$api('POST', '/setting/telegram-test');
        if (r) this.toast(r.message);
      } catch (err) {
        this.fail(err);
      } finally {
        this.testing = false;
      }
    },

    // ---- server updates ----

    async decide(u, accept) {
      const question = `${accept ? 'Apply' : 'Reject'} update ${u.version}?` +
        (accept ? ' The server may restart while it is applied.' : '');
      if (!window.confirm(question)) return;
      this.updateBusy = u.id;
      try {
        const r = await this.$api('POST', `/server_update/${u.id}/${accept ? 'accept' : 'reject'}`);
        if (r) this.toast(r.message, Number(r.status) === 5 ? 'error' : 'success');
      } catch (err) {
        this.fail(err);
      } finally {
        this.updateBusy = null;
      }
      await this.loadUpdates();
      this.$store.updateBanner.refresh();
    },

    toggleLog(u) {
      this.openLog = this.openLog === u.id ? null : u.id;
    },

    // ---- guide sources ----

    async addSource() {
      try {
        const r = await this.$api('POST', '/epg_source', { name: this.epgForm.name, url: this.epgForm.url });
        if (r) this.toast(r.message);
        this.epgForm = { name: '', url: '' };
        await this.loadSources();
      } catch (err) {
        const e = { errors: err?.errors ?? {} };
        this.toast(fieldError(e, 'url') ?? fieldError(e, 'name') ?? err?.message ?? String(err), 'error');
      }
    },

    async importSource(s) {
      this.epgBusy = s.id;
      try {
        const r = await this.$api('POST', `/epg_source/${s.id}/import`);
        if (r) this.toast(r.message);
      } catch (err) {
        this.fail(err);
      } finally {
        this.epgBusy = null;
      }
      await this.loadSources();
    },

    async toggleSource(s) {
      try {
        await this.$api('PUT', `/epg_source/${s.id}`, { is_enabled: !s.is_enabled });
      } catch (err) {
        this.fail(err);
      }
      await this.loadSources();
    },

    async deleteSource(s) {
      if (!window.confirm(`Delete EPG source "${s.name}"?`)) return;
      try {
        const r = await this.$api('DELETE', `/epg_source/${s.id}`);
        if (r) this.toast(r.message);
      } catch (err) {
        this.fail(err);
      }
      await this.loadSources();
    },

    // ---- integration keys ----

    openKey() {
      this.keyForm = { name: '', scopes: ['*'] };
      this.newKey = null;
      this.errors = {};
      this.keyModal = true;
    },

    async createKey() {
      this.saving = true;
      this.errors = {};
      try {
        const r = await this.$api('POST', '/integration_key', {
          name: this.keyForm.name,
          scopes: [...this.keyForm.scopes],
        });
        if (r) {
          this.newKey = r.key ?? null;
          this.toast(r.message);
        }
        await this.loadKeys();
      } catch (err) {
        this.errors = err?.errors ?? {};
        this.fail(err);
      } finally {
        this.saving = false;
      }
    },

    async toggleKey(k) {
      try {
        await this.$api('PUT', `/integration_key/${k.id}`, { is_active: !k.is_active });
      } catch (err) {
        this.fail(err);
      }
      await this.loadKeys();
    },

    async revokeKey(k) {
      if (!window.confirm(`Revoke "${k.name}"? Every system using this key loses access immediately.`)) return;
      try {
        const r = await this.$api('DELETE', `/integration_key/${k.id}`);
        if (r) this.toast(r.message);
      } catch (err) {
        this.fail(err);
      }
      await this.loadKeys();
    },

    keyUsage(k) {
      const scopes = (k.scopes ?? []).join(', ');
      if (!k.last_used_at) return `${scopes} · never used`;
      const from = k.last_used_ip ? ` from ${k.last_used_ip}` : '';
      return `${scopes} · last used ${this.$date(k.last_used_at)}${from}`;
    },

    // ---- webhooks ----

    openHook() {
      this.hookForm = { name: '', url: '', events: ['*'] };
      this.newSecret = null;
      this.errors = {};
      this.hookModal = true;
    },

    async createHook() {
      this.saving = true;
      this.errors = {};
      try {
        const r = await this.$api('POST', '/webhook', {
          name: this.hookForm.name,
          url: this.hookForm.url,
          events: [...this.hookForm.events],
        });
        if (r) {
          this.newSecret = r.webhook?.plain_secret ?? null;
          this.toast(r.message);
        }
        await this.loadHooks();
      } catch (err) {
        this.errors = err?.errors ?? {};
        this.fail(err);
      } finally {
        this.saving = false;
      }
    },

    async testHook(h) {
      this.hookBusy = h.id;
      try {
        const r = await this.$api('POST', `/webhook/${h.id}/test`);
        if (r) this.toast(r.message);
      } catch (err) {
        this.fail(err);
      } finally {
        this.hookBusy = null;
      }
      await this.loadHooks();
    },

    async rotateHook(h) {
      if (!window.confirm(`Rotate the secret of "${h.name}"? Update the receiver with the new one.`)) return;
      try {
        const r = await this.$api('POST', `/webhook/${h.id}/rotate-secret`);
        if (!r) return;
        this.hookForm = { name: h.name, url: h.url, events: [...(h.events ?? [])] };
        this.errors = {};
        this.newSecret = r.webhook?.plain_secret ?? null;
        this.hookModal = true;
      } catch (err) {
        this.fail(err);
      }
    },

    async toggleHook(h) {
      try {
        await this.$api('PUT', `/webhook/${h.id}`, { is_active: !h.is_active });
      } catch (err) {
        this.fail(err);
      }
      await this.loadHooks();
    },

    async deleteHook(h) {
      if (!window.confirm(`Delete webhook "${h.name}"?`)) return;
      try {
        const r = await this.$api('DELETE', `/webhook/${h.id}`);
        if (r) this.toast(r.message);
      } catch (err) {
        this.fail(err);
      }
      await this.loadHooks();
    },

    hookTail(h) {
      if (h.last_error) return h.last_error;
      if (h.last_status != null) return `last delivery HTTP ${h.last_status} at ${this.$date(h.last_called_at)}`;
      return 'no deliveries yet';
    },

    sourceStatus(s) {
      if (s.last_error) return s.last_error;
      if (s.last_imported_at) {
        return `imported ${this.$date(s.last_imported_at)} · ${s.programmes_count} programmes · ` +
          `${s.channels_matched} channels matched`;
      }
      return 'never imported';
    },
  };
}
