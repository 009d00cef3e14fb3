// The lines page in the browser: creating, editing, rotating and deleting
// access tokens, the expiry's time-zone handling and the state shown per line.
// One server, one page and one visit of the page for the whole file: the
// records are seeded first and every later change reloads the list in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, install, apiLogin, apiCall } from './harness.mjs';

const LINE = /^\/api\/admin\/access_token(\/\d+)?(\/regenerate)?$/;
const LIST = '/api/admin/access_token';

// Runs `trigger` (a click that makes the page write a line) and waits for
// the write's answer and the list's reload after it; answers the body the
// page sent and the answer. Toasts left from earlier steps are cleared first
// so that a toast check sees this step's own.
async function act(page, method, trigger) {
  await page.evaluate(() => { window.Alpine.store('toast').items = []; });
  const sent = page.waitForRequest((r) => r.method() === method && LINE.test(new URL(r.url()).pathname));
  const reloaded = page.waitForResponse((r) => r.request().method() === 'GET' &&
    new URL(r.url()).pathname === LIST);
  await trigger();
  const request = await sent;
  const response = await request.response();
  if (response.ok()) await reloaded;
  return { body: request.postDataJSON(), answer: await response.json() };
}

const toast = (page, text, tone = 'text-signal') =>
  page.locator(`[aria-live] .${tone}`, { hasText: text }).first().waitFor();

// A pattern matching exactly `text`.
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

const row = (page, name) => page.locator('tr[data-row="line"]', {
  has: page.locator('[data-cell="name"]', { hasText: exactly(name) }),
});

async function lineNamed(server, token, name) {
  const list = await apiCall(server, token, 'GET', '/access_token', null, { search: name, per_page: 100 });
  return list.data.find((l) => l.name === name);
}

test('lines page', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server, { timezoneId: 'Asia/Tokyo', clipboard: true });
  await install(page, server);
  const token = await apiLogin(server);

  // The list shows the newest 25 first: the bulk goes in before everything
  // the other steps look at.
  const seed = (body) => apiCall(server, token, 'POST', '/access_token', body);
  for (let i = 0; i < 30; i++) await seed({ name: `bulk-${String(i).padStart(2, '0')}`, is_active: i !== 7 });
  await apiCall(server, token, 'POST', '/bouquet', { name: 'Sports pack' });
  await apiCall(server, token, 'POST', '/bouquet', { name: '<i>pack</i>' });
  const bouquets = (await apiCall(server, token, 'GET', '/bouquet', null, { per_page: 100 })).data;
  const bouquetId = (name) => bouquets.find((b) => b.name === name).id;
  const states = [
    { name: 'usable', body: { is_active: true, expires_at: '2099-01-01 00:00:00' }, status: 'active', badge: 'text-signal', redExpiry: false },
    { name: 'lapsed', body: { is_active: true, expires_at: '2001-01-01 00:00:00' }, status: 'expired', badge: 'text-bad', redExpiry: true },
    { name: 'switched-off', body: { is_active: false, expires_at: '2001-01-01 00:00:00' }, status: 'inactive', badge: 'text-bad', redExpiry: false },
    { name: 'forever', body: { is_active: true }, status: 'active', badge: 'text-signal', redExpiry: false, expiry: 'never' },
  ];
  for (const s of states) await seed({ name: s.name, ...s.body });
  await seed({ name: '<b>bold</b>', notes: '<img src="/x" onerror="window.hit=1">', bouquet_ids: [bouquetId('<i>pack</i>')] });
  await seed({ name: 'seconds', expires_at: '2031-06-15 12:34:56' });
  await seed({ name: 'edited' });
  const confirms = [
    { button: 'rotate', accept: false, question: (n) => `Regenerate token "${n}"? Existing players using it will stop working.` },
    { button: 'rotate', accept: true, question: (n) => `Regenerate token "${n}"? Existing players using it will stop working.`, message: 'Access token regenerated successfully' },
    { button: 'delete', accept: false, question: (n) => `Delete token "${n}"?` },
    { button: 'delete', accept: true, question: (n) => `Delete token "${n}"?`, message: 'Access token deleted successfully' },
  ];
  for (const [i] of confirms.entries()) await seed({ name: `confirm-${i}` });

  await page.goto('/access-tokens');
  await page.getByText('Loading…').waitFor({ state: 'hidden' });

  await t.test('a line created with an empty token gets one, and m3u copies its playlist address', async () => {
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('living-room');
    const { body, answer } = await act(page, 'POST', () => page.getByRole('button', { name: 'Create line' }).click());
    assert.equal('token' in body, false, 'an empty token is left out');
    await toast(page, answer.message);
    assert.equal(answer.message, 'Access token created successfully');

    const line = await lineNamed(server, token, 'living-room');
    assert.match(line.token, /^[A-Za-z0-9]{16,64}$/);
    const r = row(page, 'living-room');
    await r.locator('[data-cell="token"]', { hasText: line.token }).waitFor();
    await r.getByText('all channels').waitFor();

    await r.getByRole('button', { name: 'm3u' }).click();
    await toast(page, 'Copied to clipboard');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), line.playlist_url);
  });

  await t.test('a 10-character token shows the server\'s error under Token and keeps the dialog', async () => {
    const refused = await apiCall(server, token, 'POST', '/access_token', { name: 'short', token: 'abcdefghij' })
      .then(() => assert.fail('a 10-character token was accepted'), (e) => e.body);
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('short');
    await page.getByLabel(/^Token/).fill('abcdefghij');
    await act(page, 'POST', () => page.getByRole('button', { name: 'Create line' }).click());
    await page.locator('[data-error="token"]', { hasText: refused.errors.token[0] }).waitFor();
    await toast(page, refused.message, 'text-bad');
    assert.equal(await page.getByRole('button', { name: 'Create line' }).isVisible(), true);
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await lineNamed(server, token, 'short'), undefined);
  });

  await t.test('bouquets chosen in the dialog limit the line and are listed by name', async () => {
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('kitchen');
    await page.locator('[data-chip="bouquet"]', { hasText: 'Sports pack' }).click();
    const { body } = await act(page, 'POST', () => page.getByRole('button', { name: 'Create line' }).click());
    assert.deepEqual(body.bouquet_ids, [bouquetId('Sports pack')]);
    await row(page, 'kitchen').getByText('Sports pack').waitFor();
  });

  await t.test('the expiry is typed and shown in local time and sent as UTC', async () => {
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.getByLabel('Name').fill('tokyo');
    await page.getByLabel('Expires at').fill('2030-01-01T09:00');
    const created = await act(page, 'POST', () => page.getByRole('button', { name: 'Create line' }).click());
    assert.equal(created.body.expires_at, '2030-01-01T00:00');
    assert.equal((await lineNamed(server, token, 'tokyo')).expires_at, '2030-01-01T00:00:00.000000Z');

    const listed = await row(page, 'tokyo').locator('[data-cell="expires"]').textContent();
    const [, hour, minute] = /(\d{1,2}):(\d{2})/.exec(listed) || [];
    assert.deepEqual([Number(hour), minute], [9, '00'], `listed as ${listed}`);

    await row(page, 'tokyo').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel('Expires at').inputValue(), '2030-01-01T09:00');
    const saved = await act(page, 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
    assert.equal(saved.body.expires_at, '2030-01-01T00:00');
  });

  await t.test('saving an untouched expiry sends the stored instant cut to its UTC minute', async () => {
    // Stored 12:34:56 UTC, 21:34 in Tokyo.
    await row(page, 'seconds').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel('Expires at').inputValue(), '2031-06-15T21:34');
    const { body } = await act(page, 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
    assert.equal(body.expires_at, '2031-06-15T12:34');
  });

  await t.test('status badge and expiry colour follow the line\'s state', async () => {
    for (const s of states) {
      const r = row(page, s.name);
      const badge = r.locator('[data-cell="status"]');
      assert.equal(await badge.textContent(), s.status, s.name);
      assert.match(await badge.getAttribute('class'), new RegExp(`\\b${s.badge}\\b`), s.name);
      const expires = r.locator('[data-cell="expires"]');
      assert.equal(/\btext-bad\b/.test(await expires.getAttribute('class')), s.redExpiry, s.name);
      if (s.expiry) assert.equal(await expires.textContent(), s.expiry, s.name);
    }
  });

  await t.test('names and notes with markup are shown as text', async () => {
    await row(page, '<b>bold</b>').getByText('<i>pack</i> · <img src="/x" onerror="window.hit=1">').waitFor();
    await page.getByRole('button', { name: '+ Add line' }).click();
    await page.locator('[data-chip="bouquet"]', { hasText: '<i>pack</i>' }).waitFor();
    assert.equal(await page.locator('main b, main i, main img').count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  await t.test('editing a line changes its fields and keeps its token', async () => {
    const before = await lineNamed(server, token, 'edited');
    await row(page, 'edited').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel(/^Token/).count(), 0, 'the edit dialog has no token field');
    await page.getByLabel('Name').fill('bedroom');
    await page.getByLabel(/^Max connections/).fill('3');
    await page.getByLabel('Notes').fill('second floor');
    const { answer } = await act(page, 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
    await toast(page, answer.message);
    assert.equal(answer.message, 'Access token updated successfully');
    await row(page, 'bedroom').getByText('all channels · second floor').waitFor();
    await row(page, 'bedroom').locator('[data-cell="sessions"]', { hasText: '0 / 3' }).waitFor();
    const after = await lineNamed(server, token, 'bedroom');
    assert.equal(after.id, before.id);
    assert.equal(after.token, before.token);
    assert.equal(after.max_sessions, 3);
    assert.equal(after.notes, 'second floor');
  });

  await t.test('rotate and delete ask first and act only when accepted', async () => {
    for (const [i, c] of confirms.entries()) {
      const name = `confirm-${i}`;
      const before = await lineNamed(server, token, name);
      let asked = null;
      page.once('dialog', (d) => { asked = d.message(); return c.accept ? d.accept() : d.dismiss(); });
      const click = () => row(page, name).getByRole('button', { name: c.button }).click();
      if (c.accept) {
        const { answer } = await act(page, c.button === 'rotate' ? 'POST' : 'DELETE', click);
        assert.equal(answer.message, c.message);
        await toast(page, c.message);
      } else {
        await click();
      }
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

  await t.test('search, state and pager send their filters and go back to page 1', async () => {
    // The query of the next list request.
    const nextQuery = () => page.waitForRequest((r) => r.method() === 'GET' &&
      new URL(r.url()).pathname === LIST)
      .then((r) => Object.fromEntries(new URL(r.url()).searchParams));
    const pager = page.getByText(/^page \d+ \/ \d+$/);
    assert.equal(await pager.textContent(), 'page 1 / 2');
    assert.equal(await page.getByRole('button', { name: 'prev' }).isDisabled(), true);

    let query = nextQuery();
    await page.getByRole('button', { name: 'next' }).click();
    assert.deepEqual(await query, { page: '2', per_page: '25' });
    await page.getByText('page 2 / 2').waitFor();
    assert.equal(await page.getByRole('button', { name: 'next' }).isDisabled(), true);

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
});
