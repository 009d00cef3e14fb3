// The transcode profiles page: every profile in one table and the dialog
// that creates or edits one.
import { field, loadList, nullEmpty, recordDialog } from './record-dialog.js';

const COPY = 1;

export const PRESETS = [
  'ultrafast', 'superfast', 'veryfast', 'faster', 'fast', 'medium', 'slow', 'slower', 'veryslow',
];

const EDITABLE = [
  'name', 'suffix', 'video_codec', 'width', 'height', 'video_bitrate_kbps', 'fps', 'preset',
  'audio_codec', 'audio_bitrate_kbps', 'extra_args',
];

// "H.264 (libx264) · auto×720 · 2000 kb/s · 30 fps · veryfast"; a copied
// stream has no size, rate or preset of its own.
export function videoText(p) {
  if (p.video_codec === COPY) return p.video_codec_text;
  const size = p.height ? `${p.width || 'auto'}×${p.height}` : 'source size';
  let text = `${p.video_codec_text} · ${size} · ${p.video_bitrate_kbps} kb/s`;
  if (p.fps) text += ` · ${p.fps} fps`;
  return `${text} · ${p.preset}`;
}

export function audioText(p) {
  if (p.audio_codec === COPY) return p.audio_codec_text;
  return `${p.audio_codec_text} · ${p.audio_bitrate_kbps} kb/s`;
}

// The form of a new record.
const defaults = () => ({
  name: '', suffix: '', video_codec: 2, width: '', height: '', video_bitrate_kbps: 2000,
  fps: '', preset: 'veryfast', audio_codec: 2, audio_bitrate_kbps: 128, extra_args: '',
});

export default function transcodeProfilesPage() {
  return {
    ...recordDialog('/transcode_profile', defaults),
    profiles: [],
    presets: PRESETS,

    init() {
      this.load();
    },

    destroy() {},

    async load() {
      this.loading = true;
      await loadList('/transcode_profile', { per_page: 100 }, (res) => { this.profiles = res.data || []; });
      this.loading = false;
    },


    formOf(p) {
      return Object.fromEntries(EDITABLE.map((k) => [k, field(p, k)]));
    },

    payload(body) {
      return nullEmpty(body, ['width', 'height', 'fps', 'extra_args']);
    },

    videoText,
    audioText,

    usedBy(p) {
      return `${p.channels_count || 0} channel(s)`;
    },

    removeProfile(p) {
      return this.remove(p, `Delete profile "${p.name}"? Channels using it will stop producing this rendition.`);
    },
  };
}
