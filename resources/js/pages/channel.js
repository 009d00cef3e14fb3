// The channel page: one channel's console. Everything comes from the admin
// API; the preview player is Clappr with hls.js from the panel's bundle.
import Alpine from 'alpinejs';
import { api, ApiError } from '../lib/api.js';
import { kbps, fieldError } from '../lib/format.js';
import { Clappr, HlsjsPlayback } from '../lib/player.js';

const TOKEN = '{token}';
const HLS = 'application/vnd.apple.mpegurl';

// Form fields sent as null when left empty, so the server clears them
// instead of storing an empty text.
const OPTIONAL = ['source_url', 'source_args', 'backup_source_url', 'group_title', 'logo_url', 'epg_id'];
// The channel page's tabs, in their order on the page.
const TABS = ['overview', 'guide', 'settings', 'dvr'];

function toast(message, type) {
  if (message) Alpine.store('toast').push(message, type);
}

function failed(e) {
  toast(e && e.message ? e.message : String(e), 'error');
}

function text(v) {
  return v === null || v === undefined ? '' : v;
}

// The edit form of a loaded channel; absent texts become empty text.
function formOf(ch) {
  return {
    name: text(ch.name),
    slug: text(ch.slug),
    source_type: ch.source_type,
    source_url: text(ch.source_url),
    backup_source_url: text(ch.backup_source_url),
    failover_enabled: !!ch.failover_enabled,
    pull_mode: ch.pull_mode,
    source_args: text(ch.source_args),
    is_enabled: !!ch.is_enabled,
    is_public: !!ch.is_public,
    on_demand: !!ch.on_demand,
    dvr_enabled: !!ch.dvr_enabled,
    dvr_retention_hours: ch.dvr_retention_hours,
    group_title: text(ch.group_title),
    logo_url: text(ch.logo_url),
    epg_id: text(ch.epg_id),
    sort_order: ch.sort_order,
    transcode_profile_ids: (ch.transcode_profiles || []).map((p) => p.id),
    watermark_enabled: !!ch.watermark_enabled,
    watermark_position: ch.watermark_position,
    watermark_margin: ch.watermark_margin,
    watermark_width_percent: ch.watermark_width_percent,
    watermark_opacity: ch.watermark_opacity,
  };
}

// The line whose token previews the channel: the first one that can play
// now. An expired or exhausted line listed first would make every preview
// and every address shown fail while a working line exists.
function previewLine(lines) {
  return (lines || []).find((l) => l.is_usable === true) || null;
}

// A recording's length: whole seconds as "1h 2m", "3m 4s" or "5s".
function recordingLength(seconds) {
  const s = Math.round(Number(seconds) || 0);
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${s}s`;
}

// Local two-digit hour and minute of a time text; empty when absent.
function clockTime(v) {
  if (!v) return '';
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// What the quality select lists for one of the playback's levels.
function levelLabel(l) {
  const level = l.level || {};
  if (level.name) return String(level.name);
  if (level.height) return `${level.height}p`;
  if (l.label) return String(l.label);
  return `level ${l.id}`;
}

export default function channelPage(id) {
  // The player, its playback and the timers stay outside Alpine's reactive
  // state: a proxied Clappr instance would be observed deeply and compared
  // by proxy identity, which the library does not expect.
  let player = null;
  let playback = null;
  let timers = [];
  let gone = false;

  return {
    id,
    loading: true,
    saving: false,
    channel: null,
    profiles: [],
    form: null,
    errors: {},
    tab: 'overview',
    playing: false,
    playerError: '',
    currentQuality: '',
    levels: [],
    selectedLevel: -1,
    uploadingWatermark: false,
    playingRecording: null,
    history: [],
    chart: 'ingress_kbps',
    guide: null,
    previewToken: '',
    tokens: [],
    recordings: [],
    recordingsLoading: false,
    recordingsError: '',

    // The tab list's keys: the arrows choose the next or previous tab
    // (round), Home and End the first and last; the chosen tab takes the
    // focus.
    tabKey(e) {
      const i = TABS.indexOf(this.tab);
      const n = TABS.length;
      const j = { ArrowRight: (i + 1) % n, ArrowLeft: (i + n - 1) % n, Home: 0, End: n - 1 }[e.key];
      if (j === undefined) return;
      e.preventDefault();
      this.tab = TABS[j];
      this.$nextTick(() => {
        const b = document.getElementById(`channel-tab-${this.tab}`);
        if (b) b.focus();
      });
    },

    async init() {
      this.$watch('tab', (t) => {
        if (t === 'dvr') this.loadRecordings();
      });
      await Promise.allSettled([
        this.loadChannel(false),
        this.loadProfiles(),
        this.loadTokens(),
        this.loadHistory(),
        this.loadGuide(),
      ]);
      if (gone) return;
      timers = [
        setInterval(() => this.loadChannel(true), 4000),
        setInterval(() => this.loadHistory(), 15000),
        setInterval(() => this.loadGuide(), 60000),
      ];
    },

    destroy() {
      gone = true;
      timers.forEach(clearInterval);
      timers = [];
      this.stop();
    },

    error(field) {
      return fieldError({ errors: this.errors }, field);
    },

    async loadChannel(quiet) {
      if (!quiet) this.loading = true;
      try {
        const ch = await api('GET', `/channel/${this.id}`);
        if (ch) {
          this.channel = ch;
          if (!this.form) this.form = formOf(ch);
        }
      } catch (e) {
        if (!quiet) failed(e);
      } finally {
        if (!quiet) this.loading = false;
      }
    },

    async loadProfiles() {
      const r = await api('GET', '/transcode_profile', null, { per_page: 100 });
      this.profiles = (r && r.data) || [];
    },

    async loadTokens() {
      const r = await api('GET', '/access_token', null, { per_page: 100, is_active: 1 });
      this.tokens = (r && r.data) || [];
      if (!this.previewToken) {
        const line = previewLine(this.tokens);
        if (line) this.previewToken = line.token;
      }
    },

    async loadHistory() {
      try {
        const r = await api('GET', '/stats/history', null, { hours: 1, buckets: 60, channel_id: this.id });
        this.history = (r && r.points) || [];
      } catch (_) {
        // The chart keeps what it had; the next poll tries again.
      }
    },

    async loadGuide() {
      try {
        const r = await api('GET', `/channel/${this.id}/guide`);
        if (r) this.guide = r;
      } catch (_) {
        // As with the history: the boxes keep what they had.
      }
    },

    async loadRecordings() {
      this.recordingsLoading = true;
      this.recordingsError = '';
      try {
        const r = await api('GET', `/channel/${this.id}/recording`);
        this.recordings = ((r && r.data) || []).slice().reverse();
      } catch (e) {
        this.recordingsError = e && e.message ? e.message : String(e);
      } finally {
        this.recordingsLoading = false;
      }
    },

    // Addresses.

    hasProfiles() {
      return !!(this.channel && (this.channel.transcode_profiles || []).length);
    },

    tokenised(url) {
      if (!url) return '';
      return this.previewToken ? url.replaceAll(TOKEN, this.previewToken) : url;
    },

    // An address of the channel for this page's viewer: the plain one for a
    // public channel, else its tokenised form.
    viewerUrl(plain, withToken) {
      const u = (this.channel && this.channel.urls) || {};
      return this.channel && this.channel.is_public ? text(u[plain]) : this.tokenised(u[withToken]);
    },

    masterUrl() {
      return this.viewerUrl('hls_master', 'hls_master_with_token');
    },

    sourceUrl() {
      return this.viewerUrl('hls', 'hls_with_token');
    },

    vodUrl() {
      return this.viewerUrl('vod_playlist', 'vod_playlist_with_token');
    },

    profileUrl(p) {
      const slug = this.channel.slug;
      return this.sourceUrl().replace(`/${slug}/index.m3u8`, `/${slug}_${p.suffix}/index.m3u8`);
    },

    rtspUrl() {
      const u = text(this.channel.urls && this.channel.urls.rtsp_play);
      return this.channel.is_public ? u.replace(`viewer:${TOKEN}@`, '') : this.tokenised(u);
    },

    srtUrl() {
      const u = text(this.channel.urls && this.channel.urls.srt_play);
      return this.channel.is_public ? u.replace(`:viewer:${TOKEN}`, '') : this.tokenised(u);
    },

    previewUrl() {
      return this.hasProfiles() ? this.masterUrl() : this.sourceUrl();
    },

    recordingUrl(rec, format) {
      const u = text(this.channel.urls && this.channel.urls.dvr_get);
      const base = this.channel.is_public ? u.replace(`${TOKEN}/`, '') : this.tokenised(u);
      const q = new URLSearchParams({
        start: rec.start,
        duration: String(Math.ceil(Number(rec.duration) || 0)),
        format,
      });
      return `${base}?${q}`;
    },

    watermarkSrc() {
      const ch = this.channel;
      if (!ch || !ch.has_watermark_image) return null;
      return `/channels/${ch.id}/watermark?v=${encodeURIComponent(text(ch.watermark_version))}`;
    },

    // Display.

    state() {
      const ch = this.channel;
      if (!ch) return '';
      if (!ch.is_enabled) return 'disabled';
      const s = ch.status || {};
      if (s.online) return 'live';
      if (s.ingest_online) return 'processing';
      return 'offline';
    },

    stateClass() {
      switch (this.state()) {
        case 'live': return 'text-signal border-signal';
        case 'processing': return 'text-warn border-warn';
        case 'offline': return 'text-bad border-bad';
        default: return 'text-muted border-line';
      }
    },

    codecs() {
      const tracks = (this.channel && this.channel.status && this.channel.status.tracks) || [];
      return tracks.length ? tracks.join(' / ') : '—';
    },

    renditions() {
      const r = (this.channel && this.channel.status && this.channel.status.renditions) || {};
      return Object.entries(r).map(([suffix, v]) => ({ suffix, ...(v || {}) }));
    },

    nowValue() {
      if (!this.history.length) return 'collecting…';
      const last = this.history[this.history.length - 1];
      return `now ${this.chart === 'viewers' ? String(last.viewers ?? 0) : kbps(last.ingress_kbps)}`;
    },

    // Which source is live, for the failover card: 1 primary, 2 backup.
    sourceState(which) {
      const ch = this.channel;
      if (!ch || ch.active_source !== which) return 'standby';
      return ch.status && ch.status.ingest_online ? 'active' : 'active, down';
    },

    sourceClass(which) {
      switch (this.sourceState(which)) {
        case 'active': return 'text-signal';
        case 'active, down': return 'text-warn';
        default: return 'text-muted';
      }
    },

    clockTime,
    recordingLength,

    span(p) {
      return `${clockTime(p.starts_at)} – ${clockTime(p.ends_at)}`;
    },

    // Player.

    play() {
      this.stop();
      this.playerError = '';
      if (!this.channel) return;
      if (!this.channel.is_public && !this.previewToken) {
        this.playerError = 'Create an access token first, or make the channel public.';
        return;
      }
      this.mount(this.previewUrl(), HLS);
    },

    playRecording(rec) {
      this.stop();
      this.playerError = '';
      this.tab = 'overview';
      this.playingRecording = rec.start;
      // The player area is in the overview tab: mount once it shows.
      this.$nextTick(() => this.mount(this.recordingUrl(rec, 'mp4'), 'video/mp4'));
    },

    // The element Clappr fills: the box's inner element, which Alpine
    // leaves alone (x-ignore), so the player's own DOM is never walked.
    area() {
      const box = this.$refs.playerBox;
      return box ? box.firstElementChild : null;
    },

    mount(source, mimeType) {
      const area = this.area();
      if (!area) return;
      area.replaceChildren();
      player = new Clappr.Player({
        parent: area,
        source,
        mimeType,
        autoPlay: true,
        mute: true,
        width: '100%',
        height: '100%',
        hideMediaControl: false,
        plugins: [HlsjsPlayback],
        playback: {
          playInline: true,
          hlsjsConfig: { lowLatencyMode: true, liveSyncDurationCount: 3 },
        },
      });
      this.playing = true;
      const mine = player;
      player.on(Clappr.Events.PLAYER_ERROR, (e) => {
        if (player !== mine) return;
        const why = (e && (e.description || e.message || e.code)) || 'playback error';
        this.playerError = `Player: ${why}`;
      });
      player.on(Clappr.Events.PLAYER_PLAY, () => {
        if (player === mine) this.updateQuality();
      });
      if (player.core) {
        player.core.on(Clappr.Events.CORE_ACTIVE_CONTAINER_CHANGED, () => {
          if (player === mine) this.bindPlayback();
        });
      }
      this.bindPlayback();
    },

    bindPlayback() {
      const pb = player && player.core && player.core.activePlayback;
      if (!pb || pb === playback) return;
      playback = pb;
      pb.on(Clappr.Events.PLAYBACK_LEVELS_AVAILABLE, (levels) => {
        if (playback === pb) this.setLevels(levels);
      });
      pb.on(Clappr.Events.PLAYBACK_LEVEL_SWITCH_END, () => {
        if (playback === pb) this.updateQuality();
      });
      if (pb.levels && pb.levels.length) this.setLevels(pb.levels);
    },

    setLevels(levels) {
      this.levels = (levels || []).map((l) => ({ id: l.id, label: levelLabel(l) }));
      this.selectedLevel = -1;
      this.updateQuality();
    },

    updateQuality() {
      if (!this.levels.length) {
        this.currentQuality = '';
        return;
      }
      const labelOf = (i) => {
        const l = this.levels.find((x) => x.id === i);
        return l ? l.label : '';
      };
      if (this.selectedLevel >= 0) {
        this.currentQuality = labelOf(this.selectedLevel);
        return;
      }
      let q = 'auto';
      const hls = playback && playback._hls;
      const now = hls && typeof hls.currentLevel === 'number' ? hls.currentLevel : -1;
      if (now >= 0 && labelOf(now)) q += ` · ${labelOf(now)}`;
      this.currentQuality = q;
    },

    chooseLevel(value) {
      this.selectedLevel = Number(value);
      if (playback) playback.currentLevel = this.selectedLevel;
      this.updateQuality();
    },

    stop() {
      this.playingRecording = null;
      this.currentQuality = '';
      this.levels = [];
      this.selectedLevel = -1;
      const p = player;
      player = null;
      playback = null;
      if (p) {
        try {
          p.destroy();
        } catch (_) {
          // A player that failed half-way may not tear down cleanly; the
          // area is emptied below either way.
        }
      }
      const area = this.area();
      if (area) area.replaceChildren();
      this.playing = false;
    },

    // Actions.

    resetForm() {
      if (this.channel) this.form = formOf(this.channel);
      this.errors = {};
    },

    async save() {
      this.saving = true;
      this.errors = {};
      const body = JSON.parse(JSON.stringify(this.form));
      for (const k of OPTIONAL) if (body[k] === '') body[k] = null;
      try {
        const r = await api('PUT', `/channel/${this.id}`, body);
        toast(r && r.message);
        this.form = null;
        await this.loadChannel(false);
      } catch (e) {
        this.errors = e instanceof ApiError ? e.errors : {};
        failed(e);
      } finally {
        this.saving = false;
      }
    },

    async uploadWatermark(event) {
      const input = event.target;
      const file = input.files && input.files[0];
      if (!file) return;
      const data = new FormData();
      data.append('image', file);
      this.uploadingWatermark = true;
      try {
        const r = await api('POST', `/channel/${this.id}/watermark`, data);
        toast(r && r.message);
        this.form = null;
        await this.loadChannel(false);
      } catch (e) {
        const first = e instanceof ApiError ? fieldError(e, 'image') : null;
        toast(first || (e && e.message) || String(e), 'error');
      } finally {
        this.uploadingWatermark = false;
        input.value = '';
      }
    },

    async removeWatermark() {
      if (!window.confirm('Remove the watermark image? The stream will go back to the raw source.')) return;
      try {
        const r = await api('DELETE', `/channel/${this.id}/watermark`);
        toast(r && r.message);
        this.form = null;
        await this.loadChannel(false);
      } catch (e) {
        failed(e);
      }
    },

    async switchSource(source) {
      try {
        const r = await api('POST', `/channel/${this.id}/switch-source`, { source });
        toast(r && r.message);
        await this.loadChannel(true);
      } catch (e) {
        failed(e);
      }
    },

    async rotateKey() {
      if (!window.confirm('Regenerate the stream key? The current encoder will be disconnected on its next reconnect.')) {
        return;
      }
      try {
        const r = await api('POST', `/channel/${this.id}/regenerate-key`);
        toast(r && r.message);
        await this.loadChannel(true);
      } catch (e) {
        failed(e);
      }
    },

    async resync() {
      try {
        const r = await api('POST', `/channel/${this.id}/sync`);
        toast(r && r.message);
      } catch (e) {
        failed(e);
      }
    },

    async remove() {
      if (!this.channel) return;
      if (!window.confirm(`Delete channel "${this.channel.name}"?`)) return;
      try {
        const r = await api('DELETE', `/channel/${this.id}`);
        toast(r && r.message);
        window.location.href = '/channels';
      } catch (e) {
        failed(e);
      }
    },
  };
}
