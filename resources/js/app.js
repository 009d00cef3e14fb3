// The panel's client script: the API client, the helpers, the shared stores,
// the page components and the start-up.
import Alpine from 'alpinejs';
import { api } from './lib/api.js';
import { kbps, date, bytes, duration, barHeight, barTitle } from './lib/format.js';
import { copy } from './lib/copy.js';
import { registerStores } from './lib/stores.js';
import { registerDialog } from './lib/dialog.js';
import { Clappr } from './lib/player.js';
import dashboardPage from './pages/dashboard.js';
import channelsPage from './pages/channels.js';
import channelPage from './pages/channel.js';
import accessTokensPage from './pages/access-tokens.js';
import transcodeProfilesPage from './pages/transcode-profiles.js';
import adminsPage from './pages/admins.js';
import bouquetsPage from './pages/bouquets.js';
import settingsPage from './pages/settings.js';

const COUNTS_MS = 15000;
const UPDATES_MS = 60000;

const magics = { api, kbps, date, copy, bytes, duration };
for (const [name, fn] of Object.entries(magics)) Alpine.magic(name, () => fn);

// The bar chart partial evaluates these in whatever component it sits in.
window.barHeight = barHeight;
window.barTitle = barTitle;

const pages = {
  dashboardPage, channelsPage, channelPage, accessTokensPage,
  transcodeProfilesPage, adminsPage, bouquetsPage, settingsPage,
};
for (const [name, fn] of Object.entries(pages)) Alpine.data(name, fn);

registerStores(Alpine);
registerDialog(Alpine);

window.Alpine = Alpine;
window.Clappr = Clappr;
Alpine.start();

// Without a panel token every call would be refused: a signed-out shell
// does not poll.
if (window.STREAM && window.STREAM.token) {
  const counts = Alpine.store('counts');
  const updates = Alpine.store('updateBanner');
  counts.refresh();
  updates.refresh();
  setInterval(() => counts.refresh(), COUNTS_MS);
  setInterval(() => updates.refresh(), UPDATES_MS);
}
