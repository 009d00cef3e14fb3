// The channels page in the browser: the create dialog and its errors, the
// filters and the pager as requests on the wire, and the list's switch and
// deletion, against the real server with its media-server stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, install, apiLogin, apiCall, until } from './harness.mjs';

// Every channel list request the page sends, as its query parameters.
function watchListRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (req.method() === 'GET' && url.pathname === '/api/admin/channel') seen.push(url.searchParams);
  });
  return seen;
}

// Toasts survive the page's own navigation here: the store's push is
// wrapped to report each message to the test as it is pushed.
async function recordToasts(page) {
  if (!page.__toasts) {
    const toasts = [];
    await page.exposeBinding('__vekToast', (_src, message, type) => toasts.push({ message, type: type || 'success' }));
    page.__toasts = toasts;
  }
  const toasts = page.__toasts;
  toasts.length = 0;
  await page.evaluate(() => {
    const store = window.Alpine.store('toast');
    const push = store.push.bind(store);
    store.push = (message, type) => {
      window.__vekToast(message, type);
      return push(message, type);
    };
  });
  return toasts;
}

const waitFor = (fn, what, ms = 30000) => until(fn, { what, ms, every: 50 });

// The stored channel, or null when the API answers 404.
async function stored(server, token, id) {
  try {
    return await apiCall(server, token, 'GET', `/channel/${id}`);
  } catch (e) {
    if (e.status === 404) return null;
    throw e;
  }
}

async function openChannels(page, server, query = '') {
  await page.goto(server.url + '/channels' + query);
  await page.locator('tbody').getByText('Loading…').waitFor({ state: 'hidden' });
}

const dialog = (page) => page.getByRole('dialog', { name: 'New channel' });
const rowOf = (page, name) => page.locator('tbody tr', { has: page.getByRole('link', { name, exact: true }) });

test('channels page', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await install(page, server);
  const token = await apiLogin(server);

  await t.test('thirty channels page in two, the pager disabled at the ends', async () => {
    for (let i = 1; i <= 30; i++) {
      await apiCall(server, token, 'POST', '/channel', {
        name: `Seed ${String(i).padStart(2, '0')}`,
        slug: `seed-${i}`,
        source_type: 1,
      });
    }
    await openChannels(page, server);
    const pager = page.getByText(/^page \d+ \/ \d+ · \d+ channels$/);
    assert.equal(await pager.textContent(), 'page 1 / 2 · 30 channels');
    assert.equal(await page.locator('tbody tr[data-channel]').count(), 25);
    const prev = page.getByRole('button', { name: 'prev', exact: true });
    const next = page.getByRole('button', { name: 'next', exact: true });
    assert.ok(await prev.isDisabled());
    assert.ok(await next.isEnabled());

    await next.click();
    await page.getByText('page 2 / 2 · 30 channels').waitFor();
    assert.equal(await page.locator('tbody tr[data-channel]').count(), 5);
    assert.ok(await prev.isEnabled());
    assert.ok(await next.isDisabled());
  });

  await t.test('typing a search goes back to page 1 and sends it; clearing drops it', async () => {
    await openChannels(page, server);
    await page.getByRole('button', { name: 'next', exact: true }).click();
    await page.getByText('page 2 / 2 · 30 channels').waitFor();

    const seen = watchListRequests(page);
    const search = page.getByPlaceholder('Search name, slug, group…');
    await search.pressSequentially('Seed 0', { delay: 20 });
    const typed = await waitFor(() => seen.find((q) => q.has('search')), 'a search request');
    assert.equal(typed.get('search'), 'Seed 0');
    assert.equal(typed.get('page'), '1');
    // One request for the whole word: the field waits until typing stops.
    assert.equal(seen.filter((q) => q.has('search')).length, 1);
    await waitFor(async () => (await page.locator('tbody tr[data-channel]').count()) === 9, 'nine matches');

    seen.length = 0;
    await search.fill('');
    const cleared = await waitFor(() => seen.find((q) => !q.has('search')), 'the cleared request');
    assert.deepEqual([...cleared.keys()].sort(), ['page', 'per_page']);
    await page.getByText('page 1 / 2 · 30 channels').waitFor();
  });

  await t.test('an answer overtaken by a newer request is not shown', async () => {
    await openChannels(page, server);
    // Hold the next unfiltered poll until the filtered list is on screen.
    // Every other request goes on by the one default (fallback), and the
    // route goes only once nothing is held: a route removed under a request
    // in flight answers that request itself.
    let held = null;
    const list = (url) => url.pathname === '/api/admin/channel';
    await page.route(list, (route) => {
      const q = new URL(route.request().url()).searchParams;
      if (!held && !q.has('search')) held = route;
      else return route.fallback();
    });
    await waitFor(() => held, 'the held poll', 30000);
    await page.getByPlaceholder('Search name, slug, group…').fill('Seed 07');
    await waitFor(async () => (await page.locator('tbody tr[data-channel]').count()) === 1, 'one match');
    const late = page.waitForResponse((r) => r.request() === held.request());
    await held.continue();
    await (await late).finished();
    await page.unrouteAll({ behavior: 'wait' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.locator('tbody tr[data-channel]').count(), 1);
  });

  await t.test('the views split the loaded page by state and count only that page', async () => {
    const find = async (name) => (await apiCall(server, token, 'GET', '/channel', null, { search: name })).data[0];
    for (const name of ['Seed 02', 'Seed 03']) {
      await apiCall(server, token, 'PUT', `/channel/${(await find(name)).id}`, { is_enabled: false });
    }
    const live = await find('Seed 01');
    await server.mediamtx.setList('paths', [{ name: live.path_name, ready: true, tracks: ['H264'] }]);

    await openChannels(page, server, '?search=' + encodeURIComponent('Seed 0'));
    const seg = (label) => page.getByRole('button', { name: new RegExp(`^${label} \\d+$`) });
    await waitFor(async () => (await seg('Live').innerText()).endsWith('1'), 'Seed 01 live', 15000);
    const counts = {};
    for (const label of ['All', 'Live', 'Offline', 'Disabled']) counts[label] = (await seg(label).innerText()).split(/\s+/).pop();
    assert.deepEqual(counts, { All: '9', Live: '1', Offline: '6', Disabled: '2' });

    const names = async () => (await page.locator('tbody tr[data-channel] td:first-child a').allInnerTexts()).sort();
    await seg('Disabled').click();
    assert.deepEqual(await names(), ['Seed 02', 'Seed 03']);
    assert.match(await rowOf(page, 'Seed 02').locator('td').nth(7).innerText(), /disabled/);
    await seg('Live').click();
    assert.deepEqual(await names(), ['Seed 01']);
    assert.match(await rowOf(page, 'Seed 01').locator('td').nth(7).innerText(), /live/);

    await openChannels(page, server);
    assert.equal((await seg('All').innerText()).split(/\s+/).pop(), '25');
    await server.mediamtx.setList('paths', []);
  });

  await t.test('?new=1 opens the dialog after the first load, the header button without a reload', async () => {
    await page.goto(server.url + '/channels?new=1');
    await dialog(page).waitFor();
    assert.ok((await page.locator('tbody tr[data-channel]').count()) > 0, 'the list loaded first');

    await openChannels(page, server);
    assert.ok(!(await dialog(page).isVisible()));
    await page.evaluate(() => { window.__samePage = true; });
    await page.getByRole('link', { name: '+ New channel' }).click();
    await dialog(page).waitFor();
    assert.equal(await page.evaluate(() => window.__samePage), true);
  });

  await t.test('creating a push channel opens its page, toasts and writes its paths', async () => {
    await openChannels(page, server);
    const toasts = await recordToasts(page);
    await page.getByRole('link', { name: '+ New channel' }).click();
    const form = dialog(page);
    await form.locator('input[name=name]').fill('News HD');
    await form.locator('input[name=slug]').fill('news-hd');
    await Promise.all([
      page.waitForURL(/\/channels\/\d+$/),
      form.getByRole('button', { name: 'Create channel' }).click(),
    ]);
    assert.deepEqual(toasts, [{ message: 'Channel created successfully', type: 'success' }]);
    const id = Number(new URL(page.url()).pathname.split('/').pop());
    const created = await stored(server, token, id);
    assert.equal(created.slug, 'news-hd');
    assert.equal(created.source_type, 1);
    await waitFor(async () => Object.keys(await server.mediamtx.paths()).includes(created.path_name),
      `the stand-in to hold ${created.path_name}`);

    await openChannels(page, server, '?search=news');
    const row = rowOf(page, 'News HD');
    await row.waitFor();
    assert.match(await row.innerText(), /PUSH/);
  });

  await t.test('a taken slug keeps the dialog with the error under Slug and an error toast', async () => {
    await openChannels(page, server);
    const toasts = await recordToasts(page);
    await page.getByRole('link', { name: '+ New channel' }).click();
    const form = dialog(page);
    await form.locator('input[name=name]').fill('News again');
    await form.locator('input[name=slug]').fill('news-hd');
    await form.getByRole('button', { name: 'Create channel' }).click();
    const slugError = form.locator('input[name=slug]').locator('xpath=ancestor::label/following-sibling::*[1]');
    await slugError.getByText('The slug has already been taken.').waitFor();
    assert.ok(await form.isVisible());
    assert.equal(await form.locator('input[name=name]').inputValue(), 'News again');
    assert.equal(toasts.length, 1);
    assert.equal(toasts[0].type, 'error');
    assert.match(toasts[0].message, /slug has already been taken/);
    assert.equal(new URL(page.url()).pathname, '/channels');
  });

  await t.test('a slug with capitals is refused by the browser before any request', async () => {
    await openChannels(page, server);
    await page.getByRole('link', { name: '+ New channel' }).click();
    const form = dialog(page);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
    await form.locator('input[name=name]').fill('Capitals');
    const slug = form.locator('input[name=slug]');
    for (const [value, refused] of [['News-HD', true], ['-news', true], ['news_hd', true], ['news-hd-2', false]]) {
      await slug.fill(value);
      assert.equal(await slug.evaluate((el) => el.validity.patternMismatch), refused, value);
    }
    await slug.fill('News');
    await form.getByRole('button', { name: 'Create channel' }).click();
    assert.equal(await form.locator('form').evaluate((f) => f.checkValidity()), false);
    assert.ok(await form.isVisible());
    assert.deepEqual(posts, []);
  });

  await t.test('the list switch disables and enables a channel', async () => {
    await openChannels(page, server, '?search=news-hd');
    const row = rowOf(page, 'News HD');
    const toasts = await recordToasts(page);
    for (const [button, enabled, status] of [['disable', false, /disabled/], ['enable', true, /offline|live/]]) {
      await row.getByRole('button', { name: button, exact: true }).click();
      await row.getByRole('button', { name: button === 'disable' ? 'enable' : 'disable', exact: true }).waitFor();
      assert.match(await row.locator('td').nth(7).innerText(), status);
      const id = Number(await row.getAttribute('data-channel'));
      assert.equal((await stored(server, token, id)).is_enabled, enabled);
      assert.equal(new URL(page.url()).pathname, '/channels', 'the actions cell does not open the channel');
    }
    assert.deepEqual(toasts.map((x) => x.message), ['Channel updated successfully', 'Channel updated successfully']);
  });

  await t.test('a failed switch or deletion shows the answer as an error toast', async (t2) => {
    for (const action of ['disable', 'delete']) {
      await t2.test(action, async () => {
        const { id } = await apiCall(server, token, 'POST', '/channel', { name: `Gone ${action}`, slug: `gone-${action}`, source_type: 1 });
        await openChannels(page, server, `?search=gone-${action}`);
        const row = rowOf(page, `Gone ${action}`);
        await row.waitFor();
        // The row must still be there when the channel is already gone.
        let holding = true;
        const held = [];
        const list = (url) => url.pathname === '/api/admin/channel';
        await page.route(list, (route) => (holding ? held.push(route) : route.fallback()));
        await apiCall(server, token, 'DELETE', `/channel/${id}`);
        const toasts = await recordToasts(page);
        if (action === 'delete') page.once('dialog', (d) => d.accept());
        await row.getByRole('button', { name: action, exact: true }).click();
        await waitFor(() => toasts.length > 0, 'a toast');
        assert.deepEqual(toasts, [{ message: 'Channel not found', type: 'error' }]);
        // Released while the route is still there: once it is gone, what
        // it held would already be answered.
        holding = false;
        await Promise.all(held.map((route) => route.continue()));
        await page.unrouteAll({ behavior: 'wait' });
      });
    }
  });

  await t.test('deletion asks first', async (t2) => {
    const cases = [
      { name: 'Seed 29', accept: false },
      { name: 'Seed 30', accept: true },
    ];
    for (const c of cases) {
      await t2.test(`${c.name}, ${c.accept ? 'accepted' : 'dismissed'}`, async () => {
        await openChannels(page, server, `?search=${encodeURIComponent(c.name)}`);
        const row = rowOf(page, c.name);
        const id = Number(await row.getAttribute('data-channel'));
        const deletes = [];
        const onRequest = (r) => { if (r.method() === 'DELETE') deletes.push(r.url()); };
        page.on('request', onRequest);
        const asked = new Promise((resolve) => page.once('dialog', async (d) => {
          resolve(d.message());
          if (c.accept) await d.accept(); else await d.dismiss();
        }));
        await row.getByRole('button', { name: 'delete', exact: true }).click();
        assert.equal(await asked, `Delete channel "${c.name}"? Viewers will be disconnected.`);
        if (c.accept) await row.waitFor({ state: 'detached' });
        const after = await stored(server, token, id);
        page.off('request', onRequest);
        assert.equal(after === null, c.accept);
        assert.equal(deletes.length, c.accept ? 1 : 0);
        assert.equal(await row.count(), c.accept ? 0 : 1);
      });
    }
  });
});
