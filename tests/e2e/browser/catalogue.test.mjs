// The transcode profiles, bouquets and admins pages in the browser: their
// tables, their dialogs and their confirmed deletions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, newPage, install, apiLogin, apiCall, ADMIN } from './harness.mjs';

// The body of the next request the page sends with `method` to `resource`
// (its collection or one record of it).
function nextBody(page, method, resource) {
  const path = new RegExp(`^/api/admin/${resource}(/\\d+)?$`);
  return page.waitForRequest((r) => r.method() === method && path.test(new URL(r.url()).pathname))
    .then((r) => r.postDataJSON());
}

// A pattern matching exactly `text`.
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

const row = (page, kind, name) => page.locator(`tr[data-row="${kind}"]`, {
  has: page.locator('[data-cell="name"]', { hasText: exactly(name) }),
});

async function open(page, server, path) {
  await page.goto(`${server.url}${path}`);
  await page.getByText('Loading…').first().waitFor({ state: 'hidden' });
}

async function all(server, token, resource) {
  return (await apiCall(server, token, 'GET', `/${resource}?per_page=100`)).data;
}

async function login(server, email, password) {
  const res = await fetch(`${server.url}/api/admin/auth/login`, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  return res.status;
}

test('profiles, bouquets and admins pages', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await install(page, server);
  const token = await apiLogin(server);

  await t.test('a copying profile has no size or bit-rate fields and lists only its codec', async () => {
    await open(page, server, '/transcode-profiles');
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
    const sent = nextBody(page, 'POST', 'transcode_profile');
    await page.getByRole('button', { name: 'Create profile' }).click();
    const body = await sent;
    assert.equal(body.video_codec, 1);
    assert.equal(body.audio_codec, 1);
    await page.getByText('Transcode profile created successfully').first().waitFor();
    const r = row(page, 'profile', 'Passthrough');
    assert.equal(await r.locator('[data-cell="video"]').textContent(), 'Copy (no transcode)');
    assert.equal(await r.locator('[data-cell="audio"]').textContent(), 'Copy (no transcode)');
    assert.equal(await r.locator('[data-cell="suffix"]').textContent(), '_pass');
  });

  await t.test('a height without a width is listed as auto and sent as null', async () => {
    await open(page, server, '/transcode-profiles');
    await page.getByRole('button', { name: '+ Add profile' }).click();
    await page.getByLabel('Name').fill('Tall');
    await page.getByLabel(/^Suffix/).fill('tall');
    await page.getByLabel('Height (px)').fill('720');
    const sent = nextBody(page, 'POST', 'transcode_profile');
    await page.getByRole('button', { name: 'Create profile' }).click();
    const body = await sent;
    assert.equal(body.width, null);
    assert.equal(body.fps, null);
    assert.equal(body.extra_args, null);
    assert.equal(body.height, 720);
    await page.getByText('Transcode profile created successfully').first().waitFor();
    const r = row(page, 'profile', 'Tall');
    assert.equal(await r.locator('[data-cell="video"]').textContent(), 'H.264 (libx264) · auto×720 · 2000 kb/s · veryfast');
    assert.equal(await r.locator('[data-cell="audio"]').textContent(), 'AAC · 128 kb/s');
    assert.equal(await r.locator('[data-cell="used"]').textContent(), '0 channel(s)');
  });

  await t.test('editing a profile shows its values and saves the change', async () => {
    await open(page, server, '/transcode-profiles');
    await row(page, 'profile', 'Tall').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel('Height (px)').inputValue(), '720');
    assert.equal(await page.getByLabel('Width (px, optional)').inputValue(), '');
    await page.getByLabel('Width (px, optional)').fill('1280');
    await page.getByLabel('FPS (optional)').fill('30');
    await page.getByLabel('x264 preset').selectOption('fast');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Transcode profile updated successfully').first().waitFor();
    await row(page, 'profile', 'Tall').locator('[data-cell="video"]',
      { hasText: 'H.264 (libx264) · 1280×720 · 2000 kb/s · 30 fps · fast' }).waitFor();
  });

  await t.test('a refused suffix is shown under Suffix and keeps the dialog', async () => {
    await open(page, server, '/transcode-profiles');
    await page.getByRole('button', { name: '+ Add profile' }).click();
    await page.getByLabel('Name').fill('Again');
    await page.getByLabel(/^Suffix/).fill('tall');
    await page.getByRole('button', { name: 'Create profile' }).click();
    await page.locator('[data-error="suffix"]').filter({ hasText: /./ }).waitFor();
    await page.locator('[aria-live] .text-bad').filter({ hasText: /./ }).first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Create profile' }).isVisible(), true);
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  // 101 channels: the chooser lists the first 100 in the API's order (order,
  // then name), so "Zulu" is held by a bouquet without being offered.
  const groups = ['Sports', 'News'];
  const channels = Array.from({ length: 100 }, (_, i) => ({
    name: `Channel ${String(i).padStart(3, '0')}`, group_title: groups[i % 2],
  }));
  channels.push({ name: 'Zulu', group_title: 'News' });
  for (const c of channels) await apiCall(server, token, 'POST', '/channel', { ...c, source_type: 1 });
  const listed = [];
  for (const p of [1, 2]) listed.push(...(await apiCall(server, token, 'GET', '/channel', null, { per_page: 100, page: p })).data);
  const byName = new Map(listed.map((c) => [c.name, c]));
  const sportsIds = channels.filter((c) => c.group_title === 'Sports').map((c) => byName.get(c.name).id);

  await t.test('"all" and "none" add and remove exactly the channels that pass the filter', async () => {
    await open(page, server, '/bouquets');
    await page.getByText('No bouquets yet — every line currently sees every channel.').waitFor();
    await page.getByRole('button', { name: '+ Add bouquet' }).click();
    await page.getByLabel('Name').fill('Sports pack');
    const news = byName.get('Channel 001');
    await page.locator('[data-row="channel"]', { hasText: 'Channel 001' }).getByRole('checkbox').check();
    await page.getByText('(1 selected)').waitFor();

    await page.getByLabel('Filter channels').fill('  SPORTS ');
    assert.equal(await page.locator('[data-row="channel"]').count(), 50);
    await page.getByRole('button', { name: 'all', exact: true }).click();
    await page.getByText('(51 selected)').waitFor();
    let sent = nextBody(page, 'POST', 'bouquet');
    await page.getByRole('button', { name: 'Create bouquet' }).click();
    assert.deepEqual((await sent).channel_ids, [news.id, ...sportsIds]);
    await page.getByText('Bouquet created successfully').first().waitFor();
    await row(page, 'bouquet', 'Sports pack').locator('[data-cell="channels"]', { hasText: '51' }).waitFor();

    await row(page, 'bouquet', 'Sports pack').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.getByLabel('Filter channels').inputValue(), '');
    await page.getByLabel('Filter channels').fill('sports');
    await page.getByRole('button', { name: 'none', exact: true }).click();
    await page.getByText('(1 selected)').waitFor();
    sent = nextBody(page, 'PUT', 'bouquet');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.deepEqual((await sent).channel_ids, [news.id]);
    await page.getByText('Bouquet updated successfully').first().waitFor();
  });

  await t.test('editing a bouquet keeps a channel the chooser does not offer', async () => {
    const zulu = byName.get('Zulu');
    await apiCall(server, token, 'POST', '/bouquet', { name: 'Late', description: 'night', channel_ids: [zulu.id] });
    await open(page, server, '/bouquets');
    await row(page, 'bouquet', 'Late').getByRole('button', { name: 'edit' }).click();
    assert.equal(await page.locator('[data-row="channel"]', { hasText: 'Zulu' }).count(), 0);
    await page.getByText('(1 selected)').waitFor();
    await page.getByLabel('Name').fill('Late night');
    await page.getByLabel('Description').fill('');
    const sent = nextBody(page, 'PUT', 'bouquet');
    await page.getByRole('button', { name: 'Save' }).click();
    const body = await sent;
    assert.deepEqual(body.channel_ids, [zulu.id]);
    assert.equal(body.description, null);
    await page.getByText('Bouquet updated successfully').first().waitFor();
    const stored = (await all(server, token, 'bouquet')).find((b) => b.name === 'Late night');
    assert.deepEqual(stored.channel_ids, [zulu.id]);
    assert.equal(stored.description, null);
  });

  await t.test('the own account is marked and cannot be deleted', async () => {
    await apiCall(server, token, 'POST', '/user', { name: 'Second', email: 'second@example.test', password: 'first-password' });
    await open(page, server, '/admins');
    const own = row(page, 'admin', ADMIN.name);
    await own.locator('[data-cell="me"]', { hasText: 'you' }).waitFor();
    assert.equal(await own.getByRole('button', { name: 'delete' }).isDisabled(), true);
    const other = row(page, 'admin', 'Second');
    assert.equal(await other.locator('[data-cell="me"]').isVisible(), false);
    assert.equal(await other.getByRole('button', { name: 'delete' }).isDisabled(), false);
  });

  await t.test('an admin edited with an empty password keeps it', async () => {
    await open(page, server, '/admins');
    await row(page, 'admin', 'Second').getByRole('button', { name: 'edit' }).click();
    await page.getByLabel('New password (leave empty to keep)').waitFor();
    assert.equal(await page.getByLabel('E-mail').inputValue(), 'second@example.test');
    await page.getByLabel('Name').fill('Second renamed');
    const sent = nextBody(page, 'PUT', 'user');
    await page.getByRole('button', { name: 'Save' }).click();
    const body = await sent;
    assert.equal('password' in body, false);
    assert.equal(body.name, 'Second renamed');
    await page.getByText('User updated successfully').first().waitFor();
    await row(page, 'admin', 'Second renamed').waitFor();
    assert.equal(await login(server, 'second@example.test', 'first-password'), 200);
  });

  await t.test('an admin created in the dialog signs in with its password', async () => {
    await open(page, server, '/admins');
    await page.getByRole('button', { name: '+ Add admin' }).click();
    await page.getByLabel('Name').fill('Third');
    await page.getByLabel('E-mail').fill('third@example.test');
    await page.getByLabel('Password').fill('third-password');
    await page.getByRole('button', { name: 'Create admin' }).click();
    await page.getByText('User created successfully').first().waitFor();
    await row(page, 'admin', 'Third').waitFor();
    assert.equal(await login(server, 'third@example.test', 'third-password'), 200);
  });

  await t.test('names with markup are shown as text on every page', async () => {
    const mark = (what) => `<img src="/x" onerror="window.hit='${what}'">`;
    await apiCall(server, token, 'POST', '/transcode_profile', { name: mark('profile'), suffix: 'marked' });
    await apiCall(server, token, 'POST', '/channel', { name: mark('channel'), source_type: 1, sort_order: -1 });
    await apiCall(server, token, 'POST', '/bouquet', { name: mark('bouquet'), description: mark('description') });
    await apiCall(server, token, 'POST', '/user', { name: mark('admin'), email: 'marked@example.test', password: 'some-password' });
    const pages = [
      { path: '/transcode-profiles', kind: 'profile', name: mark('profile') },
      { path: '/bouquets', kind: 'bouquet', name: mark('bouquet'), also: mark('description'), open: '+ Add bouquet', listed: mark('channel') },
      { path: '/admins', kind: 'admin', name: mark('admin') },
    ];
    for (const p of pages) {
      await open(page, server, p.path);
      const r = row(page, p.kind, p.name);
      await r.waitFor();
      if (p.also) await r.getByText(p.also).waitFor();
      if (p.open) {
        await page.getByRole('button', { name: p.open }).click();
        await page.locator('[data-row="channel"]', { hasText: p.listed }).waitFor();
      }
      assert.equal(await page.locator('main img').count(), 0, p.path);
      assert.equal(await page.evaluate(() => window.hit), undefined, p.path);
    }
  });

  await t.test('deletion asks first and deletes only when accepted', async () => {
    let n = 0;
    const kinds = [
      {
        kind: 'profile', path: '/transcode-profiles', resource: 'transcode_profile',
        seed: (name) => ({ name, suffix: `del${++n}` }),
        question: (r) => `Delete profile "${r.name}"? Channels using it will stop producing this rendition.`,
        message: 'Transcode profile deleted successfully',
      },
      {
        kind: 'bouquet', path: '/bouquets', resource: 'bouquet',
        seed: (name) => ({ name }),
        question: (r) => `Delete bouquet "${r.name}"? Lines subscribed to it lose these channels.`,
        message: 'Bouquet deleted successfully',
      },
      {
        kind: 'admin', path: '/admins', resource: 'user',
        seed: (name) => ({ name, email: `${name}@example.test`, password: 'some-password' }),
        question: (r) => `Delete admin "${r.email}"?`,
        message: 'User deleted successfully',
      },
    ];
    for (const k of kinds) {
      for (const accept of [false, true]) {
        const name = `gone-${k.kind}-${accept}`;
        await apiCall(server, token, 'POST', `/${k.resource}`, k.seed(name));
        const record = (await all(server, token, k.resource)).find((r) => r.name === name);
        await open(page, server, k.path);
        let asked = null;
        page.once('dialog', (d) => { asked = d.message(); return accept ? d.accept() : d.dismiss(); });
        await row(page, k.kind, name).getByRole('button', { name: 'delete' }).click();
        if (accept) {
          await page.getByText(k.message).first().waitFor();
          await row(page, k.kind, name).waitFor({ state: 'detached' });
        }
        assert.equal(asked, k.question(record), k.kind);
        const left = (await all(server, token, k.resource)).some((r) => r.id === record.id);
        assert.equal(left, !accept, `${k.kind} ${accept ? 'accepted' : 'dismissed'}`);
        if (!accept) assert.equal(await row(page, k.kind, name).count(), 1);
      }
    }
  });
});
