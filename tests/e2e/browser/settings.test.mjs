// The settings page in the browser against the real server: the settings
// form and its restart, integration keys, webhooks delivered to a receiver
// of this test, guide sources and announced server updates. The address
// helpers of the restart are checked in node first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import http from 'node:http';

import { startServer, openBrowser, newPage, install, apiLogin, apiCall, until } from './harness.mjs';
import { publicUrlToSend, reopenAddress } from '../../../resources/js/pages/settings.js';

test('restart addresses: what is stored and where the browser goes back', () => {
  const origin = 'http://127.0.0.1:8000';
  const cases = [
    // [typed, https on, sent, reopened]
    ['http://tv.example.com:1996/', false, 'http://tv.example.com:1996/', 'http://tv.example.com:1996/settings#server'],
    ['http://h:443/', true, 'https://h', 'https://h/settings#server'],
    ['http://h:443', true, 'https://h', 'https://h/settings#server'],
    ['HTTP://h:443/', true, 'https://h', 'https://h/settings#server'],
    ['https://h:443/', true, 'https://h', 'https://h/settings#server'],
    ['http://h:443/', false, 'http://h:443/', 'http://h:443/settings#server'],
    ['http://h:1996', true, 'https://h:1996', 'http://h:1996/settings#server'],
    ['http://h:4430/', true, 'https://h:4430/', 'http://h:4430/settings#server'],
    ['http://h:443/tv', true, 'https://h:443/tv', 'https://h:443/tv/settings#server'],
    ['  http://h///  ', false, 'http://h///', 'http://h/settings#server'],
    ['', false, null, 'http://127.0.0.1:8000/settings#server'],
    ['   ', true, null, 'http://127.0.0.1:8000/settings#server'],
    [null, false, null, 'http://127.0.0.1:8000/settings#server'],
  ];
  for (const [typed, https, sent, reopened] of cases) {
    const got = publicUrlToSend(typed, https);
    assert.equal(got, sent, `sent for ${JSON.stringify(typed)} (https ${https})`);
    assert.equal(reopenAddress(typed, got, https, origin), reopened, `reopened for ${JSON.stringify(typed)} (https ${https})`);
  }
});

// ---- a loopback receiver for webhooks, Telegram, the guide and the update feed ----

async function receiver(t) {
  const hits = [];
  const routes = new Map();
  const srv = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const path = new URL(req.url, 'http://x').pathname;
      hits.push({ method: req.method, path, headers: req.headers, body });
      const route = [...routes].find(([prefix]) => path.startsWith(prefix));
      const answer = route ? route[1]() : { status: 404 };
      res.writeHead(answer.status ?? 200, answer.headers ?? {});
      res.end(answer.body ?? '');
    });
  });
  await new Promise((res) => srv.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => srv.close(res)));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    hits,
    route: (prefix, answer) => routes.set(prefix, answer),
  };
}

function xmltvTime(d) {
  return d.toISOString().replace(/[-:T]/g, '').slice(0, 14) + ' +0000';
}

function guide() {
  const now = Date.now();
  const at = (min) => xmltvTime(new Date(now + min * 60000));
  return `<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="news.test"><display-name>News</display-name></channel>
  <channel id="other.test"><display-name>Nobody here</display-name></channel>
  <programme start="${at(-30)}" stop="${at(30)}" channel="news.test"><title>Morning</title></programme>
  <programme start="${at(30)}" stop="${at(90)}" channel="news.test"><title>Noon</title></programme>
  <programme start="${at(0)}" stop="${at(60)}" channel="other.test"><title>Unmatched</title></programme>
</tv>`;
}

// The toast with exactly this text, and whether it is an error toast.
async function toast(page, message) {
  const box = page.locator('[aria-live="polite"] > div', { hasText: message }).first();
  await box.waitFor();
  assert.equal((await box.textContent()).trim(), message);
  return /\btext-bad\b/.test(await box.getAttribute('class'));
}

function putSettingBody(page) {
  return page
    .waitForRequest((r) => r.method() === 'PUT' && new URL(r.url()).pathname === '/api/admin/setting')
    .then((r) => r.postDataJSON());
}

// Accepts the next confirmation; resolves with its question.
function confirmNext(page) {
  return new Promise((res) => page.once('dialog', async (d) => {
    const question = d.message();
    await d.accept();
    res(question);
  }));
}

const sign = (body, secret) => 'sha256=' + createHmac('sha256', secret).update(body).digest('hex');

async function settingsFlow(t) {
  const rx = await receiver(t);
  rx.route('/bot', () => ({ status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"ok":true}' }));
  rx.route('/hook', () => ({ status: 200, body: 'thanks' }));
  rx.route('/guide.xml', () => ({ status: 200, headers: { 'Content-Type': 'application/xml' }, body: guide() }));
  rx.route('/feed', () => ({
    status: 200,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify([
      { id: 'r-200', version: '2.0.0', notes: 'Faster <b>sync</b>\nSecond line', published_at: '2030-01-01T00:00:00Z' },
      { id: 'r-210', version: '2.1.0', notes: null, download_url: 'https://example.invalid/v', checksum: 'ab' },
    ]),
  }));

  const server = await startServer(t, {
    env: {
      TELEGRAM_API_URL: rx.url,
      SERVER_UPDATES_URL: rx.url + '/feed',
      UPDATER_COMMAND: 'echo "updater: disk full"; exit 3',
    },
  });
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await install(page, server);
  const token = await apiLogin(server);

  await t.test('saving with the masked bot token untouched keeps the stored token', async () => {
    const botToken = '123456789:AAFsecretTokenWXYZ';
    await apiCall(server, token, 'PUT', '/setting', { telegram_bot_token: botToken, telegram_chat_id: '-100200' });
    await page.goto('/settings');
    const field = page.locator('#set-bot-token');
    await until(async () => (await field.inputValue()) === '••••••••WXYZ', { what: 'the masked token in the form' });

    const sent = putSettingBody(page);
    await page.getByRole('button', { name: 'Save settings' }).click();
    const body = await sent;
    assert.equal(body.telegram_bot_token, '••••••••WXYZ');
    assert.ok(!('telegram_bot_token_set' in body), 'the flag is not sent back');
    assert.equal(await toast(page, 'Settings saved successfully'), false);

    // The test message reaches the receiver under the token that was stored first.
    await page.getByRole('button', { name: 'Send test message' }).click();
    assert.equal(await toast(page, 'Test message sent'), false);
    assert.ok(rx.hits.some((h) => h.path === `/bot${botToken}/sendMessage`), 'sent with the original token');
  });

  await t.test('a refused save keeps the form and shows the error under its field', async () => {
    await page.goto('/settings');
    await page.locator('#set-panel-name').fill('Renamed');
    await page.locator('#set-public-url').fill('tv.example.com');
    await page.getByRole('button', { name: 'Save settings' }).click();
    const under = page.locator('#set-public-url ~ p');
    await under.waitFor();
    const refused = await apiCall(server, token, 'PUT', '/setting', { public_url: 'tv.example.com' }).catch((e) => e);
    assert.equal(await under.textContent(), refused.body.errors.public_url[0]);
    assert.equal(await toast(page, refused.body.message), true);
    assert.equal(await page.locator('#set-panel-name').inputValue(), 'Renamed');
    await until(async () => page.getByRole('button', { name: 'Save settings' }).isEnabled(), { what: 'saving ended' });
    const stored = await apiCall(server, token, 'GET', '/setting');
    assert.notEqual(stored.panel_name, 'Renamed', 'nothing stored');
  });

  await t.test('"Save & restart" off standalone: the four keys, the refusal, the button back', async () => {
    const cases = [
      // [typed, https on, public_url sent]
      ['http://tv.example.test:1996/', false, 'http://tv.example.test:1996/'],
      ['http://h:443/', true, 'https://h'],
      ['', false, null],
    ];
    for (const [typed, https, want] of cases) {
      await page.goto('/settings');
      await page.locator('#set-public-url').fill(typed);
      await page.locator('#set-public-host').fill('');
      const toggle = page.locator('input[name="https_enabled"]');
      await toggle.setChecked(https);
      const port = await page.locator('#set-http-port').inputValue();

      const sent = putSettingBody(page);
      const button = page.locator('[data-restart]');
      await button.click();
      const body = await sent;
      assert.deepEqual(Object.keys(body), ['public_url', 'public_host', 'http_port', 'https_enabled'], typed);
      assert.deepEqual(body, { public_url: want, public_host: null, http_port: body.http_port, https_enabled: https }, typed);
      assert.equal(String(body.http_port), port);

      assert.equal(await toast(page, 'Restart is only available on a standalone server'), true, typed);
      await until(async () => (await button.isEnabled()) && (await button.textContent()) === 'Save & restart', {
        what: 'the restart button back',
      });
      assert.equal(await page.locator('#set-public-url').inputValue(), typed, 'the address stays in the field');
      const stored = await apiCall(server, token, 'GET', '/setting');
      assert.equal(stored.public_url, want ?? '', 'the address was saved before the refusal');
      assert.equal(Boolean(stored.https_enabled), https);
    }
    await apiCall(server, token, 'PUT', '/setting', { public_url: server.url, https_enabled: false });
  });

  await t.test('a new integration key shows once, whichever way its dialog closes', async () => {
    await page.goto('/settings');
    const dialog = page.getByRole('dialog', { name: 'New integration key' });
    const closers = [
      ['Done', () => dialog.getByRole('button', { name: 'Done' }).click()],
      ['✕', () => dialog.getByRole('button', { name: 'Close' }).click()],
      ['Escape', () => page.keyboard.press('Escape')],
      ['outside', () => page.mouse.click(5, 5)],
    ];
    const plains = [];
    for (const [how, close] of closers) {
      await page.getByRole('button', { name: '+ New key' }).click();
      await dialog.locator('#key-name').fill(`Billing ${how}`);
      await dialog.getByRole('button', { name: 'Create key' }).click();
      assert.equal(await toast(page, 'Integration key created successfully'), false);
      const plain = (await dialog.locator('code').textContent()).trim();
      assert.ok(plain.length > 16, `a whole key is shown (${how})`);
      plains.push(plain);
      await close();
      await dialog.waitFor({ state: 'hidden' });
      assert.ok(!(await page.content()).includes(plain), `the key is gone from the page after ${how}`);
    }

    await page.getByRole('button', { name: '+ New key' }).click();
    assert.equal(await dialog.locator('#key-name').inputValue(), '');
    const checked = await dialog.locator('input[type="checkbox"]:checked').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(checked, ['*']);
    assert.equal(await dialog.locator('[data-new-key]').count(), 0);
    await page.keyboard.press('Escape');

    const listed = await apiCall(server, token, 'GET', '/integration_key', null, { per_page: 100 });
    const rows = page.locator('[data-key]');
    await until(async () => (await rows.count()) === plains.length, { what: 'one row per key' });
    const text = await page.locator('[data-card="keys"]').textContent();
    for (const k of listed.data) assert.ok(text.includes(k.token_prefix + '…'), `prefix of ${k.name} listed`);
    for (const plain of plains) assert.ok(!text.includes(plain), 'no whole key in the list');
  });

  await t.test('webhook deliveries verify with the secret shown, and after a rotation only with the new one', async () => {
    await page.goto('/settings');
    const dialog = page.getByRole('dialog', { name: 'Webhook' });
    await page.getByRole('button', { name: '+ New webhook' }).click();
    await dialog.locator('#hook-name').fill('CRM');
    await dialog.locator('#hook-url').fill(rx.url + '/hook');
    await dialog.getByRole('button', { name: 'Create webhook' }).click();
    assert.equal(await toast(page, 'Webhook created successfully'), false);
    const first = (await dialog.locator('code').textContent()).trim();
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.ok(!(await page.content()).includes(first), 'the secret is gone with its dialog');

    const row = page.locator('[data-hook]', { hasText: 'CRM' });
    await row.locator('[data-hook-status]', { hasText: 'no deliveries yet' }).waitFor();

    const sendTest = async () => {
      const before = rx.hits.length;
      await row.getByRole('button', { name: 'send test' }).click();
      assert.equal(await toast(page, 'Test delivered (HTTP 200)'), false);
      const hit = rx.hits.slice(before).find((h) => h.path === '/hook' && h.headers['x-vek-event'] === 'webhook.test');
      assert.ok(hit, 'the test delivery arrived');
      return hit;
    };
    const one = await sendTest();
    assert.equal(one.headers['x-vek-signature'], sign(one.body, first));
    await until(async () => /last delivery HTTP 200 at \S/.test(await row.locator('[data-hook-status]').textContent()), {
      what: 'the row naming the delivery',
    });

    const asked = confirmNext(page);
    await row.getByRole('button', { name: 'rotate secret' }).click();
    assert.equal(await asked, 'Rotate the secret of "CRM"? Update the receiver with the new one.');
    await dialog.locator('[data-new-secret]').waitFor();
    const second = (await dialog.locator('code').textContent()).trim();
    assert.notEqual(second, first);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.ok(!(await page.content()).includes(second), 'the new secret is gone with its dialog');

    const two = await sendTest();
    assert.equal(two.headers['x-vek-signature'], sign(two.body, second));
    assert.notEqual(two.headers['x-vek-signature'], sign(two.body, first));
  });

  await t.test('guide sources: a refused URL toasts its error, a loopback guide imports with its counts', async () => {
    await apiCall(server, token, 'POST', '/channel', { name: 'News', slug: 'news', source_type: 1, epg_id: 'news.test' });
    await page.goto('/settings');
    const card = page.locator('[data-card="epg"]');
    await card.locator('#epg-name').fill('Broken');
    await card.locator('#epg-url').fill('not a url');
    await card.getByRole('button', { name: '+ Add source' }).click();
    const refused = await apiCall(server, token, 'POST', '/epg_source', { name: 'Broken', url: 'not a url' }).catch((e) => e);
    assert.equal(refused.status, 422);
    assert.equal(await toast(page, refused.body.errors.url[0]), true);
    assert.equal(await card.locator('[data-source]').count(), 0);

    // A name with markup stays text.
    await card.locator('#epg-name').fill('Local <b>guide</b>');
    await card.locator('#epg-url').fill(rx.url + '/guide.xml');
    await card.getByRole('button', { name: '+ Add source' }).click();
    assert.equal(await toast(page, 'EPG source created successfully'), false);
    assert.equal(await card.locator('#epg-name').inputValue(), '');
    const row = card.locator('[data-source]', { hasText: 'Local <b>guide</b>' });
    await row.locator('[data-source-status]', { hasText: 'never imported' }).waitFor();
    assert.equal(await card.locator('b').count(), 0);

    await row.getByRole('button', { name: 'import now' }).click();
    assert.equal(await toast(page, 'Imported 2 programmes for 1 channel(s)'), false);
    await until(async () => /^imported \S.* · 2 programmes · 1 channels matched$/.test(
      (await row.locator('[data-source-status]').textContent()).trim()), { what: 'the import counts on the row' });
  });

  await t.test('announced updates: the banner on every page, a failed application, a rejection', async () => {
    // The server reads the feed once, 30 s after it started.
    await until(async () => (await apiCall(server, token, 'GET', '/server_update')).data.length === 2, {
      ms: 60000,
      every: 500,
      what: 'both announced updates stored',
    });
    const banner = page.getByRole('status').filter({ hasText: 'is available for this server.' });
    for (const path of ['/', '/channels', '/access-tokens', '/bouquets', '/transcode-profiles', '/admins', '/settings']) {
      await page.goto(path);
      await banner.waitFor();
      assert.match(await banner.textContent(), /Update 2\.[01]\.0 is available for this server\./, path);
    }

    const update = (version) => page.locator('[data-update]', { hasText: 'v' + version });
    // Release notes are text, markup included, with their line break.
    const notes = update('2.0.0').locator('[data-notes]');
    assert.equal(await notes.textContent(), 'Faster <b>sync</b>\nSecond line');
    assert.equal(await notes.locator('b').count(), 0);
    await update('2.1.0').getByText('No release notes.').waitFor();

    const applyAsked = confirmNext(page);
    await update('2.1.0').getByRole('button', { name: 'Apply update' }).click();
    assert.equal(await applyAsked, 'Apply update 2.1.0? The server may restart while it is applied.');
    assert.equal(await toast(page, 'Update 2.1.0: Failed'), true);
    const failed = update('2.1.0').locator('[data-status]');
    await failed.filter({ hasText: 'Failed' }).waitFor();
    assert.match(await failed.getAttribute('class'), /\btext-bad\b/);
    await update('2.1.0').getByRole('button', { name: 'log' }).click();
    assert.match(await update('2.1.0').locator('[data-log]').textContent(), /updater: disk full/);
    await banner.filter({ hasText: 'Update 2.0.0 is' }).waitFor();

    const rejectAsked = confirmNext(page);
    await update('2.0.0').getByRole('button', { name: 'reject' }).click();
    assert.equal(await rejectAsked, 'Reject update 2.0.0?');
    assert.equal(await toast(page, 'Update rejected'), false);
    await update('2.0.0').locator('[data-status]', { hasText: 'Rejected' }).waitFor();
    await banner.waitFor({ state: 'detached' });
    await update('2.0.0').locator('[data-decided]', { hasText: 'Ada Admin · ' }).waitFor();
  });
}

async function standaloneRestart(t) {
  const server = await startServer(t, { standalone: true });
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await install(page, server);
  await page.goto('/settings');
  const field = page.locator('#set-public-url');
  await field.waitFor();
  await field.fill(server.url + '/');
  await page.evaluate(() => { window.beforeRestart = true; });

  await page.locator('[data-restart]').click();
  const note = page.locator('[data-restart-note]');
  await note.waitFor();
  assert.equal((await note.textContent()).trim(),
    `Restarting: the panel is back in a few seconds — reopening ${server.url}/settings#server`);
  assert.equal(await page.locator('[data-restart]').isDisabled(), true);

  await page.waitForFunction(() => !window.beforeRestart && window.location.hash === '#server' &&
    document.querySelector('#set-public-url') !== null, null, { timeout: 60000 });
  assert.equal(page.url(), `${server.url}/settings#server`);
  assert.equal(await page.locator('#set-public-url').inputValue(), server.url + '/');
  // The same process image started again: a second banner on its output.
  assert.equal((server.output().match(/listening on /g) ?? []).length, 2);
}

// Side by side: the first waits about 30 s for the server to read its feed.
test('settings in the browser', { concurrency: true }, async (t) => {
  await Promise.all([
    t.test('settings page', settingsFlow),
    t.test('a standalone restart comes back on /settings#server', standaloneRestart),
  ]);
});
