// The bouquets page: every bouquet in one table and the dialog that creates
// or edits one with its channels.
import { field, loadList, nullEmpty, recordDialog } from './record-dialog.js';

// Whether a channel passes the chooser's filter text: the filter, trimmed
// and lower-cased, must occur in "name slug group".
export function passes(channel, filter) {
  const f = (filter || '').trim().toLowerCase();
  if (!f) return true;
  const text = `${channel.name || ''} ${channel.slug || ''} ${channel.group_title || ''}`;
  return text.toLowerCase().includes(f);
}

// The form of a new record.
const defaults = () => ({ name: '', description: '', sort_order: 0, channel_ids: [] });

export default function bouquetsPage() {
  return {
    ...recordDialog('/bouquet', defaults),
    bouquets: [],
    channels: [],
    filter: '',

    init() {
      this.load();
      loadList('/channel', { per_page: 100 }, (res) => { this.channels = res.data || []; }, true);
    },

    destroy() {},

    async load() {
      this.loading = true;
      await loadList('/bouquet', { per_page: 100 }, (res) => { this.bouquets = res.data || []; });
      this.loading = false;
    },


    formOf(b) {
      return {
        name: field(b, 'name'),
        description: field(b, 'description'),
        sort_order: field(b, 'sort_order'),
        channel_ids: [...(b.channel_ids || [])],
      };
    },

    onOpen() {
      this.filter = '';
    },

    payload(body) {
      return nullEmpty(body, ['description']);
    },

    shown() {
      return this.channels.filter((c) => passes(c, this.filter));
    },

    chosen(id) {
      return this.form.channel_ids.includes(id);
    },

    toggle(id) {
      const ids = this.form.channel_ids;
      this.form.channel_ids = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
    },

    // Adds every shown channel after the chosen ones, each id once; chosen
    // channels the filter hides (or the chooser never listed) stay.
    all() {
      const ids = [...this.form.channel_ids];
      for (const c of this.shown()) if (!ids.includes(c.id)) ids.push(c.id);
      this.form.channel_ids = ids;
    },

    none() {
      const shown = new Set(this.shown().map((c) => c.id));
      this.form.channel_ids = this.form.channel_ids.filter((id) => !shown.has(id));
    },

    removeBouquet(b) {
      return this.remove(b, `Delete bouquet "${b.name}"? Lines subscribed to it lose these channels.`);
    },
  };
}
