// The channel page in the browser: which address the preview and the outputs
// use for which channel and line, the edit form across polls, the watermark
// upload, the recordings list, and real playback through the standalone
// gateway from a loopback HLS server fed by ffmpeg.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { startServer, openBrowser, newPage, install, apiLogin, apiCall } from './harness.mjs';

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

const seed = apiCall;

async function channel(server, token, body) {
  const { id } = await seed(server, token, 'POST', '/channel', { source_type: 1, ...body });
  return seed(server, token, 'GET', `/channel/${id}`);
}

// Creations other than channels answer without the id: find the record by name.
async function created(server, token, path, body) {
  await seed(server, token, 'POST', path, body);
  const list = await seed(server, token, 'GET', `${path}?per_page=100`);
  return list.data.find((r) => r.name === body.name);
}

function line(server, token, name, expiresAt = null) {
  return created(server, token, '/access_token', { name, expires_at: expiresAt });
}

// The texts of the copy fields of the "Outputs" card, in page order.
async function outputs(page) {
  return page.locator('[data-outputs] code').allTextContents();
}

async function open(page, server, id) {
  await page.goto(`${server.url}/channels/${id}`);
  await page.locator('[data-name]').waitFor();
}

async function toastText(page, text) {
  await page.getByText(text, { exact: true }).first().waitFor();
}

async function consoleOfAChannel(t, browser) {
  const server = await startServer(t);
  const page = await newPage(t, browser, server);
  await install(page, server);
  const token = await apiLogin(server);

  const profile = await created(server, token, '/transcode_profile', {
    name: 'Mobile', suffix: 'mob', video_codec: 1, width: 640, height: 360, video_bitrate_kbps: 800,
  });
  const pub = await channel(server, token, {
    name: 'Open Air', slug: 'open-air', is_public: true, transcode_profile_ids: [profile.id],
  });
  const priv = await channel(server, token, { name: 'Members', slug: 'members', dvr_enabled: true });

  await t.test('preview and addresses follow the channel and the chosen line', async (st) => {
    const tokenised = (ch, tok) => [
      ch.urls.hls_with_token, ch.urls.rtsp_play, ch.urls.srt_play, ch.urls.vod_playlist_with_token,
    ].map((u) => u.replaceAll('{token}', tok));
    let usable;
    // Each row opens the page afresh (lines are read when it opens) and
    // presses Play; `want` is worked out after the row's setup.
    const cases = [
      {
        name: 'public with profiles: master playlist and RTSP without a token',
        channel: pub,
        want: () => ({
          fields: [
            pub.urls.hls_master, pub.urls.hls,
            pub.urls.hls.replace('/open-air/index.m3u8', '/open-air_mob/index.m3u8'),
            pub.urls.rtsp_play.replace('viewer:{token}@', ''),
            pub.urls.srt_play.replace(':viewer:{token}', ''),
          ],
          plays: pub.urls.hls_master,
        }),
      },
      {
        name: 'private with only an expired line: the message and no player',
        channel: priv,
        setup: () => line(server, token, 'Lapsed early', '2020-01-01T00:00'),
        want: () => ({ fields: tokenised(priv, '{token}'), message: true }),
      },
      {
        // The list is newest first, so the expired line made after the
        // usable one comes first.
        name: 'an expired line listed before a usable one: the usable token',
        channel: priv,
        setup: async () => {
          usable = await line(server, token, 'Box in the hall');
          await line(server, token, 'Lapsed', '2020-01-01T00:00');
        },
        want: () => ({ fields: tokenised(priv, usable.token), plays: priv.urls.hls_with_token.replace('{token}', usable.token) }),
      },
    ];
    for (const c of cases) {
      await st.test(c.name, async () => {
        if (c.setup) await c.setup();
        const want = c.want();
        await open(page, server, c.channel.id);
        assert.deepEqual(await outputs(page), want.fields);
        assert.equal(await page.getByText("with selected line's token").isVisible(), !c.channel.is_public);
        const played = want.plays ? page.waitForRequest((r) => r.url() === want.plays) : null;
        await page.getByRole('button', { name: '▶ Play' }).click();
        if (want.message) {
          await page.getByText('Create an access token first, or make the channel public.').waitFor();
        } else {
          await played;
          await page.getByRole('button', { name: '■ Stop' }).click();
        }
        assert.equal(await page.locator('[data-player] *').count(), 0);
      });
    }

    // On the page the last row left open.
    await st.test('another line chosen: every tokenised address changes', async () => {
      const lines = await seed(server, token, 'GET', '/access_token?per_page=100');
      const other = lines.data.find((l) => l.name === 'Lapsed early');
      await page.locator('[data-line]').selectOption({ label: 'Lapsed early' });
      assert.deepEqual(await outputs(page), tokenised(priv, other.token));
      const played = page.waitForRequest((r) => r.url() === priv.urls.hls_with_token.replace('{token}', other.token));
      await page.getByRole('button', { name: '▶ Play' }).click();
      await played;
      await page.getByRole('button', { name: '■ Stop' }).click();
    });
  });

  await t.test('watermark: a PNG shows with "Replace image", a text file toasts the image error', async () => {
    const ch = await channel(server, token, { name: 'Marked', slug: 'marked' });
    // What the server says about a text file, to find it in the toast.
    const form = new FormData();
    form.append('image', new Blob(['not an image'], { type: 'text/plain' }), 'notes.txt');
    const refused = await fetch(`${server.url}/api/admin/channel/${ch.id}/watermark`, {
      method: 'POST', body: form, headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' },
    });
    assert.equal(refused.status, 422);
    const imageError = (await refused.json()).errors.image[0];

    await open(page, server, ch.id);
    await page.getByRole('tab', { name: 'Settings' }).click();
    const label = page.locator('[data-upload-label]');
    assert.equal(await label.textContent(), 'Upload PNG / JPG / WebP');
    await page.locator('[data-upload]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG });
    await page.locator('[data-upload-label]', { hasText: 'Replace image' }).waitFor();
    const img = page.locator('[data-watermark]');
    await img.waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-watermark]');
      return el && el.complete && el.naturalWidth === 1;
    });
    assert.match(await img.getAttribute('src'), new RegExp(`^/channels/${ch.id}/watermark\\?v=`));

    await page.locator('[data-upload]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
    await toastText(page, imageError);
    assert.equal(await page.locator('[data-upload]').inputValue(), '');
  });

  await t.test('recordings come newest first and are asked for in whole seconds', async () => {
    await server.mediamtx.setRecordings(priv.path_name, [
      { start: '2026-12-16T06:00:00Z', duration: 3725 },
      { start: '2026-12-16T07:00:00Z', duration: 12.2 },
    ]);
    await open(page, server, priv.id);
    await page.getByRole('tab', { name: 'DVR / VOD' }).click();
    const rows = page.locator('[data-recordings] tbody tr:visible');
    await page.locator('[data-recordings] tbody tr', { hasText: '▶ play' }).first().waitFor();
    assert.deepEqual(
      (await rows.locator('td:nth-child(2)').allTextContents()),
      ['12s', '1h 2m'],
    );
    const mp4 = await rows.first().getByRole('link', { name: 'mp4', exact: true }).getAttribute('href');
    const u = new URL(mp4);
    assert.equal(u.searchParams.get('start'), '2026-12-16T07:00:00Z');
    assert.equal(u.searchParams.get('duration'), '13');
    assert.equal(u.searchParams.get('format'), 'mp4');
    const played = page.waitForRequest((r) => r.url().includes('/get?') && r.url().includes('duration=13'));
    await rows.first().getByRole('button', { name: '▶ play' }).click();
    await played;
    await page.getByRole('button', { name: '■ Stop' }).click();
  });

  await t.test('the edit form keeps typed text through a poll, and saving shows the new name', async () => {
    const ch = await channel(server, token, { name: 'Harbour Cam', slug: 'harbour-cam' });
    // The clock is the whole context's from here on: this runs late.
    await page.clock.install();
    await open(page, server, ch.id);
    await page.getByRole('tab', { name: 'Settings' }).click();
    const name = page.locator('[data-settings] input[name="name"]');
    await name.fill('Harbour Cam (typed)');
    // Changed elsewhere: the next poll brings it into the head, not the form.
    await seed(server, token, 'PUT', `/channel/${ch.id}`, { name: 'Harbour Cam (elsewhere)' });
    await page.clock.runFor(4100);
    await page.locator('[data-name]', { hasText: 'Harbour Cam (elsewhere)' }).waitFor();
    assert.equal(await name.inputValue(), 'Harbour Cam (typed)');

    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('[data-name]', { hasText: 'Harbour Cam (typed)' }).waitFor();
    const stored = await seed(server, token, 'GET', `/channel/${ch.id}`);
    assert.equal(stored.name, 'Harbour Cam (typed)');
  });

  await t.test('an unknown id says so', async () => {
    await page.goto(`${server.url}/channels/987654`);
    await page.getByText('Channel not found.', { exact: true }).waitFor();
    const back = await page.getByRole('link', { name: 'Back to channels' }).getAttribute('href');
    assert.equal(new URL(back, server.url).pathname, '/channels');
    assert.equal(await page.locator('[data-name]').count(), 0);
  });
}

// A few seconds of H.264/AAC as an HLS rendition, served from loopback by
// file name whatever the directory asked for (the gateway chooses the path).
async function hlsOrigin(t) {
  const dir = await mkdtemp(join(tmpdir(), 'vek-hls-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const asked = [];
  const srv = createServer(async (req, res) => {
    const name = basename(new URL(req.url, 'http://origin').pathname);
    asked.push(req.url);
    try {
      const body = await readFile(join(dir, name));
      res.writeHead(200, { 'Content-Type': name.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => srv.close(resolve)));
  // Made while the caller starts its server; awaited before anything plays.
  const ready = new Promise((resolve, reject) => {
    const ff = spawn('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-nostdin',
      '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-t', '6', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25',
      '-c:a', 'aac', '-b:a', '64k',
      '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0', '-hls_playlist_type', 'vod',
      join(dir, 'index.m3u8'),
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    ff.stderr.on('data', (d) => { err += d; });
    ff.on('error', reject);
    ff.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg ${code}: ${err}`))));
  });
  return { url: `http://127.0.0.1:${srv.address().port}`, asked, ready };
}

async function playback(t, browser) {
  const origin = await hlsOrigin(t);
  const server = await startServer(t, { standalone: true, env: { NO_MEDIAMTX: '1', MEDIAMTX_HLS_URL: origin.url } });
  const page = await newPage(t, browser, server);
  await install(page, server);
  const token = await apiLogin(server);
  const ch = await channel(server, token, { name: 'Test Card', slug: 'test-card' });
  await line(server, token, 'Viewer');
  await line(server, token, 'Lapsed', '2020-01-01T00:00');

  await origin.ready;
  await open(page, server, ch.id);
  await page.getByRole('button', { name: '▶ Play' }).click();
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-player] video');
    return v && v.currentTime > 1;
  }, null, { timeout: 30000 });
  assert.ok(origin.asked.some((u) => u.endsWith('.ts')), origin.asked.join(' '));
  // One rendition: hls.js still reports one level, which is not adaptive.
  assert.match(await page.locator('[data-quality]').textContent(), /^quality auto · .+ · single rendition · Clappr$/);

  await page.getByRole('button', { name: '■ Stop' }).click();
  assert.equal(await page.locator('[data-player] *').count(), 0);

  // The expired line is refused by the gateway.
  await page.locator('[data-line]').selectOption({ label: 'Lapsed' });
  await page.getByRole('button', { name: '▶ Play' }).click();
  await page.locator('[data-player-error]', { hasText: /^Player: ./ }).waitFor({ timeout: 30000 });
}

// Two servers side by side, one browser: the console on an ordinary server,
// playback on a standalone one.
test('channel page', { concurrency: 2 }, async (t) => {
  const browser = await openBrowser(t);
  await Promise.all([
    t.test('the console of a channel', (st) => consoleOfAChannel(st, browser)),
    t.test('playback through the standalone gateway', (st) => playback(st, browser)),
  ]);
});
