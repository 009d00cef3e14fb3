// The stores every panel page shares: the navigation counts, the banner of
// pending server updates and the toasts.
import { api } from './api.js';

const TOAST_MS = 4000;

// Route name -> the counts key shown beside that navigation entry.
const COUNT_OF_ROUTE = {
  'web.channels': 'channels',
  'web.access-tokens': 'tokens',
  'web.transcode-profiles': 'profiles',
  'web.admins': 'admins',
  'web.bouquets': 'bouquets',
};

export function countsStore() {
  return {
    channels: null,
    tokens: null,
    profiles: null,
    admins: null,
    bouquets: null,

    for(route) {
      const key = COUNT_OF_ROUTE[route];
      if (!key) return '';
      const v = this[key];
      return v === null || v === undefined ? '' : String(v);
    },

    async refresh() {
      try {
        const d = await api('GET', '/dashboard');
        if (d) {
          this.channels = d.channels?.total ?? null;
          this.tokens = d.access_tokens_active ?? null;
        }
      } catch {
        // Keep the last counts.
      }
      const lists = [['/transcode_profile', 'profiles'], ['/user', 'admins'], ['/bouquet', 'bouquets']];
      for (const [path, key] of lists) {
        let answer;
        try {
          answer = await api('GET', path, null, { per_page: 1 });
        } catch {
          return;
        }
        if (!answer) return;
        this[key] = answer.meta?.total ?? null;
      }
    },
  };
}

export function updateBannerStore() {
  return {
    pendingUpdates: [],

    async refresh() {
      try {
        const answer = await api('GET', '/server_update', null, { status: 1, per_page: 5 });
        if (answer) this.pendingUpdates = Array.isArray(answer.data) ? answer.data : [];
      } catch {
        // The banner stays as it was.
      }
    },
  };
}

export function toastStore() {
  return {
    items: [],

    push(message, type = 'success') {
      const id = Date.now() + Math.random();
      this.items.push({ id, message: message === null || message === undefined ? '' : String(message), type });
      setTimeout(() => this.remove(id), TOAST_MS);
    },

    remove(id) {
      this.items = this.items.filter((t) => t.id !== id);
    },
  };
}

export function registerStores(Alpine) {
  Alpine.store('counts', countsStore());
  Alpine.store('updateBanner', updateBannerStore());
  Alpine.store('toast', toastStore());
}
