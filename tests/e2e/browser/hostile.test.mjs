// One fixture of outside text with markup in every field the panel shows
// (names, notes, descriptions, a programme title, the version and release
// notes of a pending update, event messages), visited on every page:
// nothing of it becomes an element, and none of it runs.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { ADMIN, apiCall, apiLogin, newPage, openBrowser, signIn, startServer, until } from './harness.mjs';

// Each one, if it became markup, would leave an element the check finds or
// set window.__x.
const MARKS = [
  '<img src=x onerror="window.__x=1">',
  '"><svg onload="window.__x=2"></svg>',
  '<script>window.__x=3</script>',
  "'><iframe src=javascript:window.__x=4>",
];
const hostile = (what) => `${what} ${MARKS.join(' ')}`;
// A version is kept to 32 characters.
const VERSION = '9 <svg onload=window.__x=5>';

function loopbackServer(t, answer) {
  return new Promise((res) => {
    const s = createServer(answer);
    s.listen(0, '127.0.0.1', () => res(`http://127.0.0.1:${s.address().port}`));
    t.after(() => new Promise((done) => s.close(done)));
  });
}

const xml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const xmltvTime = (d) => d.toISOString().replace(/[-:T]/g, '').slice(0, 14) + ' +0000';

test('outside text with markup stays text on every page', async (t) => {
  const now = Date.now();
  const guide = await loopbackServer(t, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/xml' });
    res.end(
      `<?xml version="1.0" encoding="UTF-8"?><tv><channel id="news.hostile"><display-name>${xml(hostile('Guide name'))}</display-name></channel>` +
        `<programme start="${xmltvTime(new Date(now - 3600e3))}" stop="${xmltvTime(new Date(now + 3600e3))}" channel="news.hostile">` +
        `<title>${xml(hostile('Programme'))}</title><desc>${xml(hostile('Description'))}</desc></programme></tv>`,
    );
  });
  const feed = await loopbackServer(t, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify([{ id: 'rel-1', version: VERSION, notes: hostile('Notes\nsecond line') }]));
  });
  const server = await startServer(t, { installed: true, env: { SERVER_UPDATES_URL: feed } });
  const token = await apiLogin(server);
  const call = (method, path, body) => apiCall(server, token, method, path, body);
  // Only a channel's creation answers its id.
  const find = async (path, pred) => (await apiCall(server, token, 'GET', path, null, { per_page: 100 })).data.find(pred);

  await call('POST', '/transcode_profile', { name: hostile('Profile'), suffix: 'hx', video_codec: 2, height: 360, video_bitrate_kbps: 700, audio_codec: 2, audio_bitrate_kbps: 96 });
  const profile = await find('/transcode_profile', (p) => p.suffix === 'hx');
  const channel = await call('POST', '/channel', {
    name: hostile('Channel'),
    slug: 'hostile',
    source_type: 1,
    group_title: hostile('Group'),
    epg_id: 'news.hostile',
    transcode_profile_ids: [profile.id],
  });
  await call('POST', '/bouquet', { name: hostile('Bouquet'), description: hostile('About'), channel_ids: [channel.id] });
  const bouquet = await find('/bouquet', () => true);
  await call('POST', '/access_token', { name: hostile('Line'), notes: hostile('Notes'), bouquet_ids: [bouquet.id] });
  await call('POST', '/user', { name: hostile('Admin'), email: 'second@example.com', password: 'another-password' });
  await call('POST', '/epg_source', { name: hostile('Source'), url: `${guide}/guide.xml` });
  const source = await find('/epg_source', () => true);
  await call('POST', `/epg_source/${source.id}/import`);
  await call('PUT', `/channel/${channel.id}`, { name: hostile('Channel renamed') }); // one more event
  // The announcement poller's first read comes some seconds after start.
  await until(async () => (await call('GET', '/server_update', null)).data?.length > 0, { ms: 60000, what: 'the announced update' });

  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await signIn(page, server, ADMIN.email, ADMIN.password);
  // Each page and the fixture's fields it shows (the pending update's
  // banner is on all of them).
  const pages = {
    '/': ['Channel renamed', 'Group', 'Line'],
    '/channels': ['Channel renamed', 'Group'],
    [`/channels/${channel.id}`]: ['Channel renamed', 'Group', 'Programme', 'Line'],
    '/access-tokens': ['Line', 'Notes', 'Bouquet'],
    '/bouquets': ['Bouquet', 'About'],
    '/transcode-profiles': ['Profile'],
    '/admins': ['Admin'],
    '/settings': ['Source'],
  };
  for (const [path, fields] of Object.entries(pages)) {
    await page.goto(path);
    for (const field of [VERSION, ...fields.map(hostile)]) {
      await page.waitForFunction((text) => document.body.innerText.includes(text), field, { timeout: 15000 })
        .catch(() => { throw new Error(`${path}: "${field}" of the fixture never showed as text`); });
    }
    const made = await page.evaluate(() => ({
      img: document.querySelectorAll('img[src="x"]').length,
      svg: [...document.querySelectorAll('svg')].filter((s) => s.hasAttribute('onload')).length,
      script: [...document.querySelectorAll('script')].filter((s) => s.textContent.includes('__x')).length,
      iframe: document.querySelectorAll('iframe').length,
      ran: window.__x ?? null,
    }));
    assert.deepEqual(made, { img: 0, svg: 0, script: 0, iframe: 0, ran: null }, path);
  }
});
