// The channels page: one page of channels at a time with their live state,
// the view and input filters, the on/off switch, deletion and the create
// dialog (whose fields are views/pages/channels/_form.html).
import Alpine from 'alpinejs';
import { api } from '../lib/api.js';
import { fieldError } from '../lib/format.js';

const PER_PAGE = 25;
const POLL_MS = 5000;

// Texts of the create form that the API wants as null rather than "".
const OPTIONAL_TEXTS = ['slug', 'source_url', 'backup_source_url', 'group_title', 'logo_url', 'epg_id'];

function newChannelForm() {
  return {
    name: '',
    slug: '',
    source_type: 1,
    source_url: '',
    backup_source_url: '',
    failover_enabled: false,
    pull_mode: 1,
    is_enabled: true,
    is_public: false,
    on_demand: false,
    dvr_enabled: false,
    dvr_retention_hours: 72,
    group_title: '',
    logo_url: '',
    epg_id: '',
    transcode_profile_ids: [],
  };
}

// Which of the page's views a channel falls in, besides "all".
function channelView(c) {
  if (!c.is_enabled) return 'disabled';
  return c.status && c.status.online ? 'live' : 'offline';
}

function inputText(c) {
  if (Number(c.source_type) === 1) return 'PUSH';
  return Number(c.pull_mode) === 3 ? 'PULL · ffmpeg' : 'PULL';
}

function outputsText(c) {
  return ['HLS', ...(c.transcode_profiles || []).map((p) => p.suffix)].join(' · ');
}

function toast(message, type) {
  Alpine.store('toast').push(message, type);
}

export default function channelsPage() {
  const params = new URLSearchParams(window.location.search);
  return {
    loading: true,
    saving: false,
    channels: [],
    meta: null,
    profiles: [],
    filters: { search: params.get('search') || '', is_enabled: '', source_type: '', page: 1 },
    view: 'all',
    views: [
      { key: 'all', label: 'All' },
      { key: 'live', label: 'Live' },
      { key: 'offline', label: 'Offline' },
      { key: 'disabled', label: 'Disabled' },
    ],
    modal: false,
    form: newChannelForm(),
    errors: {},
    timer: null,
    // Only the answer to the newest list request is shown, so a slow poll
    // sent before a filter change cannot bring back the unfiltered page.
    seq: 0,

    async init() {
      for (const key of ['search', 'is_enabled', 'source_type']) {
        this.$watch(`filters.${key}`, () => {
          this.filters.page = 1;
          this.load();
        });
      }
      this.loadProfiles();
      this.timer = setInterval(() => this.load(true), POLL_MS);
      await this.load();
      if (params.has('new')) this.openCreate();
    },

    destroy() {
      clearInterval(this.timer);
      this.timer = null;
    },

    async load(quiet = false) {
      const seq = ++this.seq;
      if (!quiet) this.loading = true;
      try {
        const res = await api('GET', '/channel', null, { ...this.filters, per_page: PER_PAGE });
        if (seq === this.seq && res) {
          this.channels = res.data || [];
          this.meta = res.meta || null;
        }
      } catch (e) {
        toast(e.message, 'error');
      } finally {
        if (seq === this.seq) this.loading = false;
      }
    },

    async loadProfiles() {
      try {
        const res = await api('GET', '/transcode_profile', null, { per_page: 100 });
        if (res) this.profiles = res.data || [];
      } catch {
        // The chooser keeps what it had; the form works without profiles.
      }
    },

    go(page) {
      if (!this.meta || page < 1 || page > this.meta.last_page) return;
      this.filters.page = page;
      this.load();
    },

    get visible() {
      if (this.view === 'all') return this.channels;
      return this.channels.filter((c) => channelView(c) === this.view);
    },

    countFor(view) {
      if (view === 'all') return this.channels.length;
      return this.channels.filter((c) => channelView(c) === view).length;
    },

    inputText,
    outputsText,

    error(field) {
      return fieldError({ errors: this.errors }, field);
    },

    open(c) {
      window.location.href = '/channels/' + c.id;
    },

    openCreate() {
      this.form = newChannelForm();
      this.errors = {};
      this.modal = true;
    },

    async save() {
      if (this.saving) return;
      this.saving = true;
      this.errors = {};
      const body = { ...this.form, transcode_profile_ids: [...this.form.transcode_profile_ids] };
      for (const key of OPTIONAL_TEXTS) if (body[key] === '') body[key] = null;
      try {
        const res = await api('POST', '/channel', body);
        if (res) {
          this.modal = false;
          toast(res.message);
          window.location.href = '/channels/' + res.id;
        }
      } catch (e) {
        this.errors = (e && e.errors) || {};
        toast(e.message, 'error');
      } finally {
        this.saving = false;
      }
    },

    async toggle(c) {
      try {
        const res = await api('PUT', '/channel/' + c.id, { is_enabled: !c.is_enabled });
        if (res) toast(res.message);
        this.load(true);
      } catch (e) {
        toast(e.message, 'error');
      }
    },

    async remove(c) {
      if (!window.confirm(`Delete channel "${c.name}"? Viewers will be disconnected.`)) return;
      try {
        const res = await api('DELETE', '/channel/' + c.id);
        if (res) toast(res.message);
        this.load(true);
      } catch (e) {
        toast(e.message, 'error');
      }
    },
  };
}
