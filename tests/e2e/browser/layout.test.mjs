// What every signed-in page shares: the page data handed to the script, the
// navigation, text from the server shown as text, the navigation counts and
// their polling, "+ New channel", toasts and copying.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, signIn, apiLogin, apiCall, ADMIN } from './harness.mjs';

const VERSION = '1.0<b id="v">x</b>&amp;';

const texts = async (locator) => (await locator.allTextContents()).map((s) => s.trim());
const sidebarMarked = (page) => texts(page.locator('aside nav a.on > span.flex-1'));
const smallMarked = (page) => texts(page.locator('header + nav a.on'));
const count = (page, route) => page.locator(`aside [data-route="${route}"]`);

// Timers move only when the test moves them.
async function pausedClock(page) {
  const start = new Date('2030-01-01T00:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 10000));
}

test('the layout of a signed-in page', async (t) => {
  const server = await startServer(t, { installed: true, env: { APP_VERSION: VERSION } });
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server, { viewport: { width: 1280, height: 800 } });
  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(new URL(page.url()).pathname, '/');
  const signedIn = await page.context().storageState();
  const token = await apiLogin(server);

  await t.test('the script finds window.STREAM before it runs', async () => {
    const html = await (await page.request.get('/')).text();
    const data = html.indexOf('window.STREAM =');
    const script = html.indexOf('<script type="module"');
    assert.ok(data > 0 && script > data, 'window.STREAM is set before the bundle is loaded');
    const stream = await page.evaluate(() => window.STREAM);
    assert.equal(stream.apiBase, `${server.url}/api/admin`);
    assert.match(stream.token, /^\d+\|\S+$/);
    assert.equal(stream.publicUrl, server.url);
    assert.equal(await page.evaluate(() => typeof window.Alpine), 'object');
  });

  await t.test('the current navigation entry', async () => {
    const cases = [
      // [path, marked in the sidebar, marked in the small-screen grid, crumb]
      ['/', ['Overview'], ['Overview'], 'Overview'],
      ['/channels', ['Channels'], ['Channels'], 'Channels'],
      ['/channels/5', ['Channels'], ['Channels'], 'Channels'],
      ['/access-tokens', ['Users / Lines'], ['Lines'], 'Users / Lines'],
    ];
    for (const [path, sidebar, small, crumb] of cases) {
      await page.goto(path, { waitUntil: 'domcontentloaded' });
      assert.deepEqual(await sidebarMarked(page), sidebar, path);
      assert.deepEqual(await smallMarked(page), small, path);
      assert.equal((await page.getByLabel('Breadcrumb').textContent()).replace(/\s+/g, ' ').trim(), `admin / ${crumb}`, path);
    }
    assert.equal(await page.locator('aside nav a').count(), 7);
    await page.goto('/');
    assert.match(await page.title(), / · /);
  });

  await t.test('server text is shown as text', async () => {
    await page.goto('/');
    await assert.doesNotReject(page.locator('aside').getByText(VERSION, { exact: true }).waitFor());
    assert.equal(await page.locator('#v').count(), 0, 'the version made no element');
    assert.equal(await page.locator('aside [title]').getAttribute('title'), ADMIN.email);
    await page.goto('/channels?search=' + encodeURIComponent('"><b id="s">'));
    assert.equal(await page.locator('header input[name="search"]').inputValue(), '"><b id="s">');
    assert.equal(await page.locator('#s').count(), 0);
  });

  await t.test('navigation counts, refreshed every 15 s', async () => {
    await pausedClock(page);
    await page.goto('/');
    // Bouquets are asked for last.
    await count(page, 'web.bouquets').filter({ hasText: /^0$/ }).waitFor();
    assert.equal(await count(page, 'web.admins').innerText(), '1');
    assert.equal(await count(page, 'web.channels').innerText(), '0');
    assert.equal(await count(page, 'web.access-tokens').innerText(), '0');
    assert.equal(await count(page, 'web.dashboard').innerText(), '');
    assert.equal(await count(page, 'web.settings').innerText(), '');

    await apiCall(server, token, 'POST', '/bouquet', { name: 'Sports' });
    await page.clock.runFor(14000);
    assert.equal(await count(page, 'web.bouquets').innerText(), '0', 'not before 15 s');
    await page.clock.runFor(1500);
    await count(page, 'web.bouquets').filter({ hasText: /^1$/ }).waitFor();
  });

  await t.test('without a token nothing polls', async () => {
    // The page's own calls would be refused without a token and reload the
    // page: they are cut off here, so only the stores could still ask.
    const bare = await newPage(t, browser, server, { storageState: signedIn, allow: [/net::ERR_FAILED/] });
    await pausedClock(bare);
    await bare.route((url) => url.pathname === '/', async (route) => {
      const res = await route.fetch();
      const html = (await res.text()).replace(/token: "[^"]*"/, 'token: ""');
      await route.fulfill({ status: res.status(), contentType: 'text/html; charset=UTF-8', body: html });
    });
    await bare.route((url) => url.pathname.startsWith('/api/admin/'), (route) => route.abort('failed'));
    const asked = [];
    bare.on('request', (r) => {
      const u = new URL(r.url());
      if (u.searchParams.get('per_page') === '1' || u.pathname.endsWith('/server_update')) asked.push(u.pathname);
    });
    await bare.goto('/');
    assert.equal(await bare.evaluate(() => window.STREAM.token), '');
    await bare.clock.runFor(61000);
    assert.deepEqual(asked, []);
    for (const route of ['web.channels', 'web.access-tokens', 'web.admins']) {
      assert.equal(await count(bare, route).innerText(), '', route);
    }
  });

  await t.test('"+ New channel"', async () => {
    await page.goto('/channels');
    await page.evaluate(() => {
      window.opened = 0;
      window.addEventListener('open-create-channel', () => { window.opened++; });
    });
    await page.getByRole('link', { name: '+ New channel' }).click();
    assert.equal(await page.evaluate(() => window.opened), 1, 'the event reached the window');
    assert.equal(page.url(), `${server.url}/channels`, 'no navigation on the channels page');

    // A channel's own page is below /channels but is not the list.
    await page.goto('/channels/5');
    await Promise.all([page.waitForURL('**/channels?new=1'), page.getByRole('link', { name: '+ New channel' }).click()]);
  });

  await t.test('toasts', async () => {
    // The first page's clock has been paused since the counts.
    await page.goto('/admins');
    await page.evaluate(() => {
      Alpine.store('toast').push('<b id="t">saved</b>');
      Alpine.store('toast').push('broken', 'error');
    });
    const toasts = page.locator('[aria-live] > div');
    await toasts.nth(1).waitFor();
    assert.deepEqual(await toasts.allInnerTexts(), ['<b id="t">saved</b>', 'broken']);
    assert.equal(await page.locator('#t').count(), 0);
    assert.match(await toasts.nth(0).getAttribute('class'), /text-signal/);
    assert.match(await toasts.nth(1).getAttribute('class'), /text-bad/);
    await page.clock.runFor(3900);
    assert.equal(await toasts.count(), 2);
    await page.clock.runFor(200);
    await toasts.first().waitFor({ state: 'detached' });
  });

  await t.test('copy', async () => {
    const cases = [
      // [what, context options (null: the first page, which has no
      //  clipboard permission), init script, copied to the clipboard]
      ['clipboard allowed', { clipboard: true }, null, true],
      ['clipboard refused', null, null, false],
      ['no clipboard API (plain HTTP)', { clipboard: true },
        () => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }), false],
    ];
    // Side by side, each in a context of its own.
    await Promise.all(cases.map(async ([what, options, init, copied]) => {
      const p = options ? await newPage(t, browser, server, { storageState: signedIn, ...options }) : page;
      if (init) await p.addInitScript(init);
      await p.goto('/admins');
      await p.waitForFunction(() => window.Alpine && Alpine.store('toast'));
      const prompts = [];
      p.on('dialog', (d) => {
        prompts.push([d.type(), d.message(), d.defaultValue()]);
        d.dismiss();
      });
      const text = 'http://127.0.0.1/get.php?token=a b';
      const ok = await p.evaluate((v) => {
        Alpine.evaluate(document.querySelector('[x-data]'), `window.copying = $copy(${JSON.stringify(v)})`);
        return window.copying;
      }, text);
      assert.equal(ok, copied, what);
      if (copied) {
        assert.equal(await p.evaluate(() => navigator.clipboard.readText()), text, what);
        await p.locator('[aria-live]').getByText('Copied to clipboard').waitFor();
        assert.deepEqual(prompts, [], what);
      } else {
        assert.deepEqual(prompts, [['prompt', 'Copy:', text]], what);
        assert.equal(await p.locator('[aria-live] > div').count(), 0, what);
      }
    }));
  });
});
