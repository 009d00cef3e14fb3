// The panel's client script: the API client, the helpers, the shared stores,
// the page components and the start-up.
import Alpine from 'alpinejs';
import dashboardPage from './pages/dashboard.js';
import channelsPage from './pages/channels.js';
import channelPage from './pages/channel.js';
import accessTokensPage from './pages/access-tokens.js';
import transcodeProfilesPage from './pages/transcode-profiles.js';
import adminsPage from './pages/admins.js';
import bouquetsPage from './pages/bouquets.js';
import settingsPage from './pages/settings.js';

const pages = {
  dashboardPage, channelsPage, channelPage, accessTokensPage,
  transcodeProfilesPage, adminsPage, bouquetsPage, settingsPage,
};
for (const [name, fn] of Object.entries(pages)) Alpine.data(name, fn);
window.Alpine = Alpine;
Alpine.start();
