// The panel's API token: it travels only in the Authorization header of
// admin API calls, never in an address or a Referer; a refused token costs
// one reload that brings a fresh one, and a second refusal right after it
// gives up and goes to the sign-in page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN, newPage, openBrowser, signIn, startServer, until } from './harness.mjs';

const NAV = ['/channels', '/access-tokens', '/bouquets', '/transcode-profiles', '/admins', '/settings', '/'];

// The main frame's document requests, as paths, in order.
function documents(page) {
  const seen = [];
  page.on('request', (r) => {
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) seen.push(new URL(r.url()).pathname);
  });
  return seen;
}

test('the panel token stays in the Authorization header', async (t) => {
  const server = await startServer(t, { installed: true });
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(page.url(), server.url + '/');

  const token = await page.evaluate(() => window.STREAM.token);
  assert.match(token, /^\d+\|[A-Za-z0-9]{40}$/);
  const secret = token.split('|')[1];

  const sent = [];
  // allHeaders has the cookies and the Authorization header too; a request
  // whose document went away before it was asked for them has only headers().
  page.context().on('request', (r) =>
    sent.push(r.allHeaders().catch(() => r.headers()).then((headers) => ({ url: r.url(), headers }))),
  );
  // Through the sidebar, so every page is reached with a real Referer, and
  // a channel's page by its address.
  const apiAnswer = () => page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/admin/'));
  for (const path of NAV) {
    const hrefs = path === '/' ? ['/', server.url, server.url + '/'] : [path, server.url + path];
    const link = page.locator(hrefs.map((h) => `a.nav-item[href="${h}"]:visible`).join(', ')).first();
    await Promise.all([page.waitForURL(server.url + path), apiAnswer(), link.click()]);
  }
  await Promise.all([apiAnswer(), page.goto('/channels/1')]);

  const requests = await Promise.all(sent);
  let api = 0;
  for (const { url, headers } of requests) {
    const where = `${url} ${JSON.stringify(headers)}`;
    assert.ok(!url.includes(secret) && !decodeURIComponent(url).includes(secret), `token in the address: ${url}`);
    for (const [name, value] of Object.entries(headers)) {
      if (name === 'authorization') continue;
      assert.ok(!value.includes(secret), `token in ${name}: ${where}`);
    }
    if (new URL(url).pathname.startsWith('/api/admin/')) {
      api++;
      assert.equal(headers.authorization, `Bearer ${token}`, where);
    } else {
      assert.equal(headers.authorization, undefined, `an Authorization header off the API: ${where}`);
    }
  }
  assert.ok(api >= NAV.length, `${api} API calls seen`);
});

test('a refused token reloads once for a fresh one, a second refusal goes to /login', async (t) => {
  const server = await startServer(t, { installed: true });
  const browser = await openBrowser(t);
  const first = await newPage(t, browser, server);
  await signIn(first, server, ADMIN.email, ADMIN.password);
  const session = await first.context().storageState();
  await first.context().close();

  // The token revoked behind the page's back: one reload, a new token that
  // works, no trip to the sign-in page.
  {
    const page = await newPage(t, browser, server, { storageState: session });
    await page.goto('/');
    const old = await page.evaluate(() => window.STREAM.token);
    const r = await fetch(`${server.url}/api/admin/auth/logout`, {
      method: 'POST',
      headers: { Accept: 'application/json', Authorization: `Bearer ${old}` },
    });
    assert.equal(r.status, 200);

    const docs = documents(page);
    // The overview's next 4 s poll meets the refusal.
    await page.waitForEvent('load', { timeout: 20000 });
    const fresh = await page.evaluate(() => window.STREAM.token);
    assert.notEqual(fresh, old);
    const ok = await page.waitForResponse(
      (a) => new URL(a.url()).pathname.startsWith('/api/admin/') && a.request().headers().authorization === `Bearer ${fresh}`,
    );
    assert.equal(ok.status(), 200);
    // One more round of calls on the fresh token: still no navigation.
    await page.evaluate(() => window.Alpine.store('counts').refresh()).catch(() => {});
    assert.deepEqual(docs, ['/'], 'one reload, never /login');
    assert.equal(page.url(), server.url + '/');
  }

  // Refused again right after the reload: the second 401 gives up.
  {
    const page = await newPage(t, browser, server, { storageState: session });
    const docs = documents(page);
    const refuse = (route) =>
      route.fulfill({ status: 401, contentType: 'application/json', body: '{"message":"Unauthenticated."}' });
    await page.route('**/api/admin/**', refuse);
    // A refusal caught in flight by the removal is dropped, not reported:
    // the request then goes on to the server.
    page.on('request', (r) => {
      if (r.isNavigationRequest() && new URL(r.url()).pathname === '/login') {
        page.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
      }
    });
    await page.goto('/', { waitUntil: 'commit' });
    await until(() => docs.includes('/login'), { ms: 20000, what: 'the trip to /login' });
    assert.deepEqual(docs.slice(0, 3), ['/', '/', '/login'], 'one reload, then the sign-in page');
  }
});
