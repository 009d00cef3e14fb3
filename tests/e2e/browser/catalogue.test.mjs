// The transcode profiles, bouquets and admins pages in the browser: their
// tables, their dialogs and their confirmed deletions. One server and one
// page for the file, every record seeded first, one visit per page: each
// later change reloads the list in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, install, apiLogin, apiCall, ADMIN } from './harness.mjs';

// Runs `trigger` (a click that makes the page write a record of `resource`)
// and waits for the write's answer and, when it succeeded, the list's reload;
// answers the body the page sent and the answer. Earlier toasts are cleared
// first so that a toast check sees this step's own.
async function act(page, resource, method, trigger) {
  await page.evaluate(() => { window.Alpine.store('toast').items = []; });
  const path = new RegExp(`^/api/admin/${resource}(/\\d+)?$`);
  const sent = page.waitForRequest((r) => r.method() === method && path.test(new URL(r.url()).pathname));
  // The page's own list (the navigation counts ask for per_page 1).
  const reloaded = page.waitForResponse((r) => r.request().method() === 'GET' &&
    new URL(r.url()).pathname === `/api/admin/${resource}` &&
    new URL(r.url()).searchParams.get('per_page') === '100');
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

const row = (page, kind, name) => page.locator(`tr[data-row="${kind}"]`, {
  has: page.locator('[data-cell="name"]', { hasText: exactly(name) }),
});

async function visit(page, path) {
  await page.goto(path);
  await page.getByText('Loading…').first().waitFor({ state: 'hidden' });
}

async function login(server, email, password) {
  const res = await fetch(`${server.url}/api/admin/auth/login`, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  return res.status;
}

// Deletion from the page, accepted and dismissed: `records` are seeded rows
// of `kind`; the first is dismissed, the second accepted.
async function deletions(page, server, token, { kind, resource, records, question, message }) {
  const cases = [{ record: records[0], accept: false }, { record: records[1], accept: true }];
  for (const { record, accept } of cases) {
    let asked = null;
    page.once('dialog', (d) => { asked = d.message(); return accept ? d.accept() : d.dismiss(); });
    const click = () => row(page, kind, record.name).getByRole('button', { name: 'delete' }).click();
    if (accept) {
      const { answer } = await act(page, resource, 'DELETE', click);
      assert.equal(answer.message, message);
      await toast(page, message);
      await row(page, kind, record.name).waitFor({ state: 'detached' });
    } else {
      await click();
    }
    assert.equal(asked, question(record), kind);
    const left = (await apiCall(server, token, 'GET', `/${resource}/${record.id}`).then(() => true, (e) => e.status !== 404));
    assert.equal(left, !accept, `${kind} ${accept ? 'accepted' : 'dismissed'}`);
    if (!accept) assert.equal(await row(page, kind, record.name).count(), 1);
  }
}

const mark = (what) => `<img src="/x" onerror="window.hit='${what}'">`;

test('profiles, bouquets and admins pages', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await install(page, server);
  const token = await apiLogin(server);

  // Seeds: everything the pages show is there before their one visit.
  const post = (resource, body) => apiCall(server, token, 'POST', `/${resource}`, body);
  const list = async (resource, query = {}) =>
    (await apiCall(server, token, 'GET', `/${resource}`, null, { per_page: 100, ...query })).data;
  const named = async (resource, name) => (await list(resource, { search: name })).find((r) => r.name === name);

  // 101 channels: the chooser lists the first 100 in the API's order (order,
  // then name), so "Zulu" can be held by a bouquet without being offered;
  // one channel with markup in its name comes first.
  const groups = ['Sports', 'News'];
  const channels = Array.from({ length: 100 }, (_, i) => ({
    name: `Channel ${String(i).padStart(3, '0')}`, group_title: groups[i % 2], source_type: 1,
  }));
  channels.push({ name: 'Zulu', group_title: 'News', source_type: 1 });
  for (let i = 0; i < channels.length; i += 10) {
    await Promise.all(channels.slice(i, i + 10).map((c) => post('channel', c)));
  }
  await post('channel', { name: mark('channel'), source_type: 1, sort_order: -1 });
  const listed = [];
  for (const p of [1, 2]) listed.push(...(await apiCall(server, token, 'GET', '/channel', null, { per_page: 100, page: p })).data);
  const channelId = (name) => listed.find((c) => c.name === name).id;
  const sportsIds = channels.filter((c) => c.group_title === 'Sports').map((c) => channelId(c.name));

  for (const name of ['gone-profile-0', 'gone-profile-1']) await post('transcode_profile', { name, suffix: name.replaceAll('-', '') });
  await post('transcode_profile', { name: mark('profile'), suffix: 'marked' });
  await post('bouquet', { name: 'Late', description: 'night', channel_ids: [channelId('Zulu')] });
  for (const name of ['gone-bouquet-0', 'gone-bouquet-1']) await post('bouquet', { name });
  await post('bouquet', { name: mark('bouquet'), description: mark('description') });
  await post('user', { name: 'Second', email: 'second@example.test', password: 'first-password' });
  for (const name of ['gone-admin-0', 'gone-admin-1']) await post('user', { name, email: `${name}@example.test`, password: 'some-password' });
  await post('user', { name: mark('admin'), email: 'marked@example.test', password: 'some-password' });

  const noMarkup = async (what) => {
    assert.equal(await page.locator('main img').count(), 0, what);
    assert.equal(await page.evaluate(() => window.hit), undefined, what);
  };

  await t.test('transcode profiles page', async (t) => {
    await visit(page, '/transcode-profiles');

    await t.test('a copying profile has no size or bit-rate fields and lists only its codec', async () => {
      await page.getByRole('button', { name: '+ Add profile' }).click();
      await page.getByLabel('Name').fill('Passthrough');
      await page.getByLabel(/^Suffix/).fill('pass');
      await page.getByLabel('Height (px)').waitFor();
      await page.getByLabel('Video codec').selectOption({ label: 'Copy' });
      for (const label of ['Height (px)', 'Width (px, optional)', 'Video bitrate (kb/s)', 'FPS (optional)', 'x264 preset']) {
        assert.equal(await page.getByLabel(label).count(), 0, label);
      }
      await page.getByLabel('Audio codec').selectOption({ label: 'Copy' });
      assert.equal(await page.getByLabel('Audio bitrate (kb/s)').count(), 0);
      const { body, answer } = await act(page, 'transcode_profile', 'POST',
        () => page.getByRole('button', { name: 'Create profile' }).click());
      assert.equal(body.video_codec, 1);
      assert.equal(body.audio_codec, 1);
      assert.equal(answer.message, 'Transcode profile created successfully');
      await toast(page, answer.message);
      const r = row(page, 'profile', 'Passthrough');
      assert.equal(await r.locator('[data-cell="video"]').textContent(), 'Copy (no transcode)');
      assert.equal(await r.locator('[data-cell="audio"]').textContent(), 'Copy (no transcode)');
      assert.equal(await r.locator('[data-cell="suffix"]').textContent(), '_pass');
    });

    await t.test('a height without a width is listed as auto and sent as null', async () => {
      await page.getByRole('button', { name: '+ Add profile' }).click();
      await page.getByLabel('Name').fill('Tall');
      await page.getByLabel(/^Suffix/).fill('tall');
      await page.getByLabel('Height (px)').fill('720');
      const { body } = await act(page, 'transcode_profile', 'POST',
        () => page.getByRole('button', { name: 'Create profile' }).click());
      assert.equal(body.width, null);
      assert.equal(body.fps, null);
      assert.equal(body.extra_args, null);
      assert.equal(body.height, 720);
      const r = row(page, 'profile', 'Tall');
      assert.equal(await r.locator('[data-cell="video"]').textContent(), 'H.264 (libx264) · auto×720 · 2000 kb/s · veryfast');
      assert.equal(await r.locator('[data-cell="audio"]').textContent(), 'AAC · 128 kb/s');
      assert.equal(await r.locator('[data-cell="used"]').textContent(), '0 channel(s)');
    });

    await t.test('editing a profile shows its values and saves the change', async () => {
      await row(page, 'profile', 'Tall').getByRole('button', { name: 'edit' }).click();
      assert.equal(await page.getByLabel('Height (px)').inputValue(), '720');
      assert.equal(await page.getByLabel('Width (px, optional)').inputValue(), '');
      await page.getByLabel('Width (px, optional)').fill('1280');
      await page.getByLabel('FPS (optional)').fill('30');
      await page.getByLabel('x264 preset').selectOption('fast');
      const { answer } = await act(page, 'transcode_profile', 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
      assert.equal(answer.message, 'Transcode profile updated successfully');
      await row(page, 'profile', 'Tall').locator('[data-cell="video"]',
        { hasText: 'H.264 (libx264) · 1280×720 · 2000 kb/s · 30 fps · fast' }).waitFor();
    });

    await t.test('a refused suffix is shown under Suffix with an error toast and keeps the dialog', async () => {
      await page.getByRole('button', { name: '+ Add profile' }).click();
      await page.getByLabel('Name').fill('Again');
      await page.getByLabel(/^Suffix/).fill('tall');
      const { answer } = await act(page, 'transcode_profile', 'POST',
        () => page.getByRole('button', { name: 'Create profile' }).click());
      await page.locator('[data-error="suffix"]', { hasText: answer.errors.suffix[0] }).waitFor();
      await toast(page, answer.message, 'text-bad');
      assert.equal(await page.getByRole('button', { name: 'Create profile' }).isVisible(), true);
      await page.getByRole('button', { name: 'Cancel' }).click();
    });

    await t.test('a name with markup is shown as text', async () => {
      await row(page, 'profile', mark('profile')).waitFor();
      await noMarkup('profiles');
    });

    await t.test('deletion asks first and deletes only when accepted', async () => {
      await deletions(page, server, token, {
        kind: 'profile', resource: 'transcode_profile',
        records: [await named('transcode_profile', 'gone-profile-0'), await named('transcode_profile', 'gone-profile-1')],
        question: (r) => `Delete profile "${r.name}"? Channels using it will stop producing this rendition.`,
        message: 'Transcode profile deleted successfully',
      });
    });
  });

  await t.test('bouquets page', async (t) => {
    await visit(page, '/bouquets');

    await t.test('"all" and "none" add and remove exactly the channels that pass the filter', async () => {
      await page.getByRole('button', { name: '+ Add bouquet' }).click();
      await page.getByLabel('Name').fill('Sports pack');
      await page.locator('[data-row="channel"]', { hasText: 'Channel 001' }).getByRole('checkbox').check();
      await page.getByText('(1 selected)').waitFor();

      await page.getByLabel('Filter channels').fill('  SPORTS ');
      assert.equal(await page.locator('[data-row="channel"]').count(), 50);
      await page.getByRole('button', { name: 'all', exact: true }).click();
      await page.getByText('(51 selected)').waitFor();
      const created = await act(page, 'bouquet', 'POST', () => page.getByRole('button', { name: 'Create bouquet' }).click());
      assert.deepEqual(created.body.channel_ids, [channelId('Channel 001'), ...sportsIds]);
      assert.equal(created.answer.message, 'Bouquet created successfully');
      await row(page, 'bouquet', 'Sports pack').locator('[data-cell="channels"]', { hasText: '51' }).waitFor();

      await row(page, 'bouquet', 'Sports pack').getByRole('button', { name: 'edit' }).click();
      assert.equal(await page.getByLabel('Filter channels').inputValue(), '', 'opening clears the filter');
      await page.getByLabel('Filter channels').fill('sports');
      await page.getByRole('button', { name: 'none', exact: true }).click();
      await page.getByText('(1 selected)').waitFor();
      const saved = await act(page, 'bouquet', 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
      assert.deepEqual(saved.body.channel_ids, [channelId('Channel 001')]);
      assert.equal(saved.answer.message, 'Bouquet updated successfully');
    });

    await t.test('editing a bouquet keeps a channel the chooser does not offer', async () => {
      await row(page, 'bouquet', 'Late').getByRole('button', { name: 'edit' }).click();
      assert.equal(await page.locator('[data-row="channel"]', { hasText: 'Zulu' }).count(), 0);
      await page.getByText('(1 selected)').waitFor();
      await page.getByLabel('Name').fill('Late night');
      await page.getByLabel('Description').fill('');
      const { body } = await act(page, 'bouquet', 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
      assert.deepEqual(body.channel_ids, [channelId('Zulu')]);
      assert.equal(body.description, null);
      const stored = await named('bouquet', 'Late night');
      assert.deepEqual(stored.channel_ids, [channelId('Zulu')]);
      assert.equal(stored.description, null);
      await row(page, 'bouquet', 'Late night').getByText('—').waitFor();
    });

    await t.test('names with markup are shown as text, also in the chooser', async () => {
      await row(page, 'bouquet', mark('bouquet')).getByText(mark('description')).waitFor();
      await page.getByRole('button', { name: '+ Add bouquet' }).click();
      await page.locator('[data-row="channel"]', { hasText: mark('channel') }).waitFor();
      await noMarkup('bouquets');
      await page.getByRole('button', { name: 'Cancel' }).click();
    });

    await t.test('deletion asks first and deletes only when accepted', async () => {
      await deletions(page, server, token, {
        kind: 'bouquet', resource: 'bouquet',
        records: [await named('bouquet', 'gone-bouquet-0'), await named('bouquet', 'gone-bouquet-1')],
        question: (r) => `Delete bouquet "${r.name}"? Lines subscribed to it lose these channels.`,
        message: 'Bouquet deleted successfully',
      });
    });
  });

  await t.test('admins page', async (t) => {
    await visit(page, '/admins');

    await t.test('the own account is marked and cannot be deleted', async () => {
      const own = row(page, 'admin', ADMIN.name);
      await own.locator('[data-cell="me"]', { hasText: 'you' }).waitFor();
      assert.equal(await own.getByRole('button', { name: 'delete' }).isDisabled(), true);
      const other = row(page, 'admin', 'Second');
      assert.equal(await other.locator('[data-cell="me"]').isVisible(), false);
      assert.equal(await other.getByRole('button', { name: 'delete' }).isDisabled(), false);
    });

    await t.test('an admin edited with an empty password keeps it', async () => {
      await row(page, 'admin', 'Second').getByRole('button', { name: 'edit' }).click();
      await page.getByLabel('New password (leave empty to keep)').waitFor();
      assert.equal(await page.getByLabel('E-mail').inputValue(), 'second@example.test');
      await page.getByLabel('Name').fill('Second renamed');
      const { body, answer } = await act(page, 'user', 'PUT', () => page.getByRole('button', { name: 'Save' }).click());
      assert.equal('password' in body, false);
      assert.equal(body.name, 'Second renamed');
      assert.equal(answer.message, 'User updated successfully');
      await row(page, 'admin', 'Second renamed').waitFor();
      assert.equal(await login(server, 'second@example.test', 'first-password'), 200);
    });

    await t.test('an admin created in the dialog signs in with its password', async () => {
      await page.getByRole('button', { name: '+ Add admin' }).click();
      await page.getByLabel('Name').fill('Third');
      await page.getByLabel('E-mail').fill('third@example.test');
      await page.getByLabel('Password').fill('third-password');
      const { answer } = await act(page, 'user', 'POST', () => page.getByRole('button', { name: 'Create admin' }).click());
      assert.equal(answer.message, 'User created successfully');
      await row(page, 'admin', 'Third').waitFor();
      assert.equal(await login(server, 'third@example.test', 'third-password'), 200);
    });

    await t.test('a name with markup is shown as text', async () => {
      await row(page, 'admin', mark('admin')).waitFor();
      await noMarkup('admins');
    });

    await t.test('deletion asks first and deletes only when accepted', async () => {
      const users = await list('user');
      await deletions(page, server, token, {
        kind: 'admin', resource: 'user',
        records: ['gone-admin-0', 'gone-admin-1'].map((n) => users.find((u) => u.name === n)),
        question: (r) => `Delete admin "${r.email}"?`,
        message: 'User deleted successfully',
      });
    });
  });
});
