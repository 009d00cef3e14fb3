// A panel with something on every page, for the tests that go through all
// of them: a push and a pull channel with long names and addresses, a
// profile, a bouquet, a line, a second administrator, an EPG source, an
// integration key and a webhook (both pointing at closed loopback ports).
//
//   const { pages } = await seedPanel(server, token);
//   for (const p of pages) { await page.goto(p.path); await shown(page, p); }
import { apiCall } from './harness.mjs';

const LONG = 'a-rather-long-channel-name-without-any-breaks-at-all';

export async function seedPanel(server, token) {
  const call = (method, path, body) => apiCall(server, token, method, path, body);
  const find = async (path, pred) => (await apiCall(server, token, 'GET', path, null, { per_page: 100 })).data.find(pred);

  await call('POST', '/transcode_profile', {
    name: 'Mobile', suffix: 'mob', video_codec: 2, height: 360, video_bitrate_kbps: 700, audio_codec: 2, audio_bitrate_kbps: 96,
  });
  const profile = await find('/transcode_profile', (p) => p.suffix === 'mob');
  const push = await call('POST', '/channel', {
    name: `Push ${LONG}`, slug: 'push-channel-with-a-long-slug', source_type: 1, group_title: 'News',
    transcode_profile_ids: [profile.id], dvr_enabled: true, dvr_retention_hours: 24,
  });
  const pull = await call('POST', '/channel', {
    name: 'Pull channel', slug: 'pull', source_type: 2,
    source_url: `rtsp://127.0.0.1:9/${'very-long-path-segment-'.repeat(4)}stream?user=someone&pass=secret`,
    backup_source_url: 'rtsp://127.0.0.1:9/backup',
  });
  await call('POST', '/bouquet', { name: 'Everything', description: 'All the channels', channel_ids: [push.id, pull.id] });
  const bouquet = await find('/bouquet', () => true);
  await call('POST', '/access_token', { name: 'Living room', notes: 'The set-top box', bouquet_ids: [bouquet.id] });
  await call('POST', '/user', { name: 'Second Admin', email: 'second-admin-with-a-long-address@example.com', password: 'another-password' });
  await call('POST', '/epg_source', { name: 'Guide', url: 'http://127.0.0.1:9/a/long/path/to/the/guide.xml' });
  await call('POST', '/integration_key', { name: 'Billing system', scopes: ['*'] });
  await call('POST', '/webhook', { name: 'Receiver', url: 'http://127.0.0.1:9/hook/with/a/long/path', events: ['line.deleted'] });

  // Each page, a text that shows once its data are in, and the button that
  // opens its dialog (none on a channel's own page).
  const pages = [
    { path: '/', text: 'Pull channel', opener: 'Reset everything' },
    { path: '/channels', text: 'Pull channel', opener: '+ New channel' },
    { path: `/channels/${push.id}`, text: 'Sources · publish here', opener: null, tabs: true },
    { path: `/channels/${pull.id}`, text: 'switch to backup', opener: null, tabs: true },
    { path: '/access-tokens', text: 'Living room', opener: '+ Add line' },
    { path: '/bouquets', text: 'Everything', opener: '+ Add bouquet' },
    { path: '/transcode-profiles', text: 'Mobile', opener: '+ Add profile' },
    { path: '/admins', text: 'Second Admin', opener: '+ Add admin' },
    { path: '/settings', text: 'Billing system', opener: '+ New key' },
    { path: '/settings', text: 'Receiver', opener: '+ New webhook' },
  ];
  return { pages, push, pull };
}

// Waits until the page shows its seeded text.
export async function shown(page, entry) {
  await page.waitForFunction((text) => document.body.innerText.includes(text), entry.text, { timeout: 15000 })
    .catch(() => { throw new Error(`${entry.path}: "${entry.text}" never showed`); });
}
