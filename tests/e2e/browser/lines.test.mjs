// The lines page in the browser: creating, editing, rotating and deleting
// access tokens, the expiry's time-zone handling and the state shown per line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, install, apiLogin, apiCall } from './harness.mjs';

// The body of the next request the page sends with `method` to the line API.
function nextBody(page, method, path = /^\/api\/admin\/access_token(\/\d+)?$/) {
  return page.waitForRequest((r) => r.method() === method && path.test(new URL(r.url()).pathname))
    .then((r) => r.postDataJSON());
}

// A pattern matching exactly `text`.
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

const row = (page, name) => page.locator('tr[data-row="line"]', {
  has: page.locator('[data-cell="name"]', { hasText: exactly(name) }),
});

async function lineNamed(server, token, name) {
  const list = await apiCall(server, token, 'GET', `/access_token?search=${encodeURIComponent(name)}&per_page=100`);
  return list.data.find((l) => l.name === name);
}

async function openLines(page, server) {
  await page.goto(`${server.url}/access-tokens`);
  await page.getByText('Loading…').waitFor({ state: 'hidden' });
}

test('lines page', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server, { timezoneId: 'Asia/Tokyo', clipboard: true });
  await install(page, server);
  const token = await apiLogin(server);

  await t.test('a line created with an empty token gets one, and m3u copies its playlist address', async () => {
    await openLines(page, server);
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('living-room');
    const sent = nextBody(page, 'POST');
    await page.getByRole('button', { name: 'Create line' }).click();
    assert.equal('token' in (await sent), false, 'an empty token is left out');
    await page.getByText('Access token created successfully').first().waitFor();

    const line = await lineNamed(server, token, 'living-room');
    assert.match(line.token, /^[A-Za-z0-9]{16,64}$/);
    const r = row(page, 'living-room');
    await r.locator('[data-cell="token"]', { hasText: line.token }).waitFor();
    await r.getByText('all channels').waitFor();

    await r.getByRole('button', { name: 'm3u' }).click();
    await page.getByText('Copied to clipboard').first().waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), line.playlist_url);
  });

  await t.test('a 10-character token shows the server\'s error under Token and keeps the dialog', async () => {
    const refused = await apiCall(server, token, 'POST', '/access_token', { name: 'short', token: 'abcdefghij' })
      .then(() => assert.fail('a 10-character token was accepted'), (e) => e.body);
    const message = refused.errors.token[0];

    await openLines(page, server);
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('short');
    await page.getByLabel(/^Token/).fill('abcdefghij');
    await page.getByRole('button', { name: 'Create line' }).click();
    await page.locator('[data-error="token"]', { hasText: message }).waitFor();
    await page.locator('[aria-live] .text-bad', { hasText: refused.message }).first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Create line' }).isVisible(), true);
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await lineNamed(server, token, 'short'), undefined);
  });

  await t.test('bouquets chosen in the dialog limit the line and are listed by name', async () => {
    await apiCall(server, token, 'POST', '/bouquet', { name: 'Sports pack' });
    await openLines(page, server);
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('kitchen');
    await page.locator('[data-chip="bouquet"]', { hasText: 'Sports pack' }).click();
    const sent = nextBody(page, 'POST');
    await page.getByRole('button', { name: 'Create line' }).click();
    const bouquet = (await apiCall(server, token, 'GET', '/bouquet?per_page=100')).data[0];
    assert.deepEqual((await sent).bouquet_ids, [bouquet.id]);
    await row(page, 'kitchen').getByText('Sports pack').waitFor();
  });

  await t.test('the expiry is typed and shown in local time and sent as UTC', async () => {
    await openLines(page, server);
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('tokyo');
    await page.getByLabel('Expires at').fill('2030-01-01T09:00');
    const sent = nextBody(page, 'POST');
    await page.getByRole('button', { name: 'Create line' }).click();
    assert.equal((await sent).expires_at, '2030-01-01T00:00');
    await page.getByText('Access token created successfully').first().waitFor();
    const line = await lineNamed(server, token, 'tokyo');
    assert.equal(line.expires_at, '2030-01-01T00:00:00.000000Z');

    const listed = await row(page, 'tokyo').locator('[data-cell="expires"]').textContent();
    const [, hour, minute] = /(\d{1,2}):(\d{2})/.exec(listed) || [];
    assert.deepEqual([Number(hour), minute], [9, '00'], `listed as ${listed}`);

    await row(page, 'tokyo').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel('Expires at').inputValue(), '2030-01-01T09:00');
    const resent = nextBody(page, 'PUT');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal((await resent).expires_at, '2030-01-01T00:00');
    await page.getByText('Access token updated successfully').first().waitFor();
  });

  await t.test('saving an untouched expiry sends its UTC minute, whatever the browser\'s zone', async () => {
    await apiCall(server, token, 'POST', '/access_token', { name: 'seconds', expires_at: '2031-06-15 12:34:56' });
    const zones = [
      { zoneId: 'Asia/Tokyo', shown: '2031-06-15T21:34' },
      { zoneId: 'America/St_Johns', shown: '2031-06-15T10:04' },
      { zoneId: 'UTC', shown: '2031-06-15T12:34' },
    ];
    for (const { zoneId, shown } of zones) {
      const p = await newPage(t, browser, server, { timezoneId: zoneId });
      await p.context().addCookies(await page.context().cookies());
      await openLines(p, server);
      await row(p, 'seconds').getByRole('button', { name: 'edit' }).click();
      assert.equal(await p.getByLabel('Expires at').inputValue(), shown, zoneId);
      const resent = nextBody(p, 'PUT');
      await p.getByRole('button', { name: 'Save' }).click();
      assert.equal((await resent).expires_at, '2031-06-15T12:34', zoneId);
      await p.getByText('Access token updated successfully').first().waitFor();
      await p.close();
    }
  });

  await t.test('status badge and expiry colour follow the line\'s state', async () => {
    const cases = [
      { name: 'usable', body: { is_active: true, expires_at: '2099-01-01 00:00:00' }, status: 'active', badge: 'text-signal', redExpiry: false },
      { name: 'lapsed', body: { is_active: true, expires_at: '2001-01-01 00:00:00' }, status: 'expired', badge: 'text-bad', redExpiry: true },
      { name: 'switched-off', body: { is_active: false, expires_at: '2001-01-01 00:00:00' }, status: 'inactive', badge: 'text-bad', redExpiry: false },
      { name: 'forever', body: { is_active: true }, status: 'active', badge: 'text-signal', redExpiry: false, expiry: 'never' },
    ];
    for (const c of cases) await apiCall(server, token, 'POST', '/access_token', { name: c.name, ...c.body });
    await openLines(page, server);
    for (const c of cases) {
      const r = row(page, c.name);
      const badge = r.locator('[data-cell="status"]');
      assert.equal(await badge.textContent(), c.status, c.name);
      assert.match(await badge.getAttribute('class'), new RegExp(`\\b${c.badge}\\b`), c.name);
      const expires = r.locator('[data-cell="expires"]');
      assert.equal(/\btext-bad\b/.test(await expires.getAttribute('class')), c.redExpiry, c.name);
      if (c.expiry) assert.equal(await expires.textContent(), c.expiry, c.name);
    }
  });

  await t.test('names and notes with markup are shown as text', async () => {
    await apiCall(server, token, 'POST', '/bouquet', { name: '<i>pack</i>' });
    const id = (await apiCall(server, token, 'GET', '/bouquet', null, { search: '<i>pack</i>' })).data[0].id;
    await apiCall(server, token, 'POST', '/access_token', {
      name: '<b>bold</b>', notes: '<img src="/x" onerror="window.hit=1">', bouquet_ids: [id],
    });
    await openLines(page, server);
    const r = row(page, '<b>bold</b>');
    await r.getByText('<i>pack</i> · <img src="/x" onerror="window.hit=1">').waitFor();
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.locator('[data-chip="bouquet"]', { hasText: '<i>pack</i>' }).waitFor();
    assert.equal(await page.locator('main b, main i, main img').count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  await t.test('editing a line changes its fields and keeps its token', async () => {
    const before = await lineNamed(server, token, 'living-room');
    await openLines(page, server);
    await row(page, 'living-room').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel(/^Token/).count(), 0, 'the edit dialog has no token field');
    await page.getByLabel('Name').fill('bedroom');
    await page.getByLabel(/^Max connections/).fill('3');
    await page.getByLabel('Notes').fill('second floor');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Access token updated successfully').first().waitFor();
    await row(page, 'bedroom').getByText('all channels · second floor').waitFor();
    await row(page, 'bedroom').locator('[data-cell="sessions"]', { hasText: '0 / 3' }).waitFor();
    const after = await lineNamed(server, token, 'bedroom');
    assert.equal(after.id, before.id);
    assert.equal(after.token, before.token);
    assert.equal(after.max_sessions, 3);
    assert.equal(after.notes, 'second floor');
  });

  await t.test('search, state and pager send their filters and go back to page 1', async () => {
    for (let i = 0; i < 30; i++) {
      await apiCall(server, token, 'POST', '/access_token', { name: `bulk-${String(i).padStart(2, '0')}`, is_active: i !== 7 });
    }
    // The query of the next list request.
    const nextQuery = () => page.waitForRequest((r) => r.method() === 'GET' &&
      new URL(r.url()).pathname === '/api/admin/access_token')
      .then((r) => Object.fromEntries(new URL(r.url()).searchParams));
    await openLines(page, server);
    const pager = page.getByText(/^page \d+ \/ \d+$/);
    const last = Number((await pager.textContent()).split('/')[1]);
    assert.ok(last >= 2);
    assert.equal(await page.getByRole('button', { name: 'prev' }).isDisabled(), true);

    let query = nextQuery();
    await page.getByRole('button', { name: 'next' }).click();
    assert.deepEqual(await query, { page: '2', per_page: '25' });

    query = nextQuery();
    await page.getByPlaceholder('Search name or token…').fill('bulk-0');
    assert.deepEqual(await query, { search: 'bulk-0', page: '1', per_page: '25' });
    await page.locator('tr[data-row="line"]').nth(9).waitFor();
    assert.equal(await page.locator('tr[data-row="line"]').count(), 10);
    assert.equal(await pager.isVisible(), false, 'one page: no pager');

    query = nextQuery();
    await page.getByLabel('State').selectOption('Inactive');
    assert.deepEqual(await query, { search: 'bulk-0', is_active: '0', page: '1', per_page: '25' });
    await row(page, 'bulk-07').waitFor();
    assert.equal(await page.locator('tr[data-row="line"]').count(), 1);

    query = nextQuery();
    await page.getByPlaceholder('Search name or token…').fill('');
    assert.deepEqual(await query, { is_active: '0', page: '1', per_page: '25' });
  });

  await t.test('rotate and delete ask first and act only when accepted', async () => {
    const cases = [
      { button: 'rotate', accept: false, question: (n) => `Regenerate token "${n}"? Existing players using it will stop working.` },
      { button: 'rotate', accept: true, question: (n) => `Regenerate token "${n}"? Existing players using it will stop working.`, message: 'Access token regenerated successfully' },
      { button: 'delete', accept: false, question: (n) => `Delete token "${n}"?` },
      { button: 'delete', accept: true, question: (n) => `Delete token "${n}"?`, message: 'Access token deleted successfully' },
    ];
    for (const [i, c] of cases.entries()) {
      const name = `confirm-${i}`;
      await apiCall(server, token, 'POST', '/access_token', { name });
      const before = await lineNamed(server, token, name);
      await openLines(page, server);
      let asked = null;
      page.once('dialog', (d) => { asked = d.message(); return c.accept ? d.accept() : d.dismiss(); });
      await row(page, name).getByRole('button', { name: c.button }).click();
      if (c.message) await page.getByText(c.message).first().waitFor();
      await page.getByText('Loading…').waitFor({ state: 'hidden' });
      assert.equal(asked, c.question(name));
      const after = await lineNamed(server, token, name);
      if (!c.accept) {
        assert.deepEqual(after, before, `${c.button} dismissed`);
      } else if (c.button === 'rotate') {
        assert.notEqual(after.token, before.token);
        await row(page, name).locator('[data-cell="token"]', { hasText: after.token }).waitFor();
      } else {
        assert.equal(after, undefined);
        await row(page, name).waitFor({ state: 'detached' });
      }
    }
  });
});
