// The overview page in the browser: its figures follow the media server on
// the next poll, it survives the media server and single calls failing, it
// derives peaks, counts and colours from what the API answers, and the
// panel reset keeps its dialog on a wrong password and ends on the
// installer with the right one. One server and one sign-in for the file.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN, apiCall, apiLogin, install, newPage, openBrowser, startServer, until } from './harness.mjs';

const POLL_MS = 4000;

const text = (page, sel) => page.locator(sel).first().textContent().then((s) => (s ?? '').trim());

// Waits until the element's text equals `want`, naming what is awaited.
async function seeText(page, sel, want) {
  await until(async () => (await text(page, sel)) === want, {
    what: `${sel} reading ${JSON.stringify(want)} (last ${JSON.stringify(await text(page, sel).catch(() => null))})`,
  });
}

// Freezes the page's clock where it stands: from then on the page polls
// only when the test moves its time on. The clock runs until it is paused,
// and on a busy machine it may pass the time read before the pause lands:
// then the time is read again, from the clock that the failed attempt
// stopped, so it only ever moves forward.
async function freeze(page) {
  for (let attempt = 1; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 50);
      return;
    } catch (e) {
      if (attempt >= 5 || !/fast-forward to the past/.test(e.message)) throw e;
    }
  }
}

// One MediaMTX path item as the control API lists it: online with `readers`
// viewers reading over RTSP.
function livePath(name, readers) {
  return {
    name,
    ready: true,
    available: true,
    online: true,
    readers: Array.from({ length: readers }, (_, i) => ({ type: 'rtspSession', id: `${name}-r${i}` })),
  };
}

const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

test('the overview page', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await page.clock.install();
  await install(page, server);
  const token = await apiLogin(server);

  await apiCall(server, token, 'POST', '/channel', { name: 'News', source_type: 1 });
  await apiCall(server, token, 'POST', '/channel', { name: 'Sport', source_type: 1 });
  const { data: channels } = await apiCall(server, token, 'GET', '/channel', null, { per_page: 100 });
  const news = channels.find((c) => c.name === 'News');
  assert.ok(news, JSON.stringify(channels));

  // What the server itself says once the stand-in changed: the page must
  // not show it before its next poll.
  const dashboardUntil = (pred, what) =>
    until(async () => {
      const d = await apiCall(server, token, 'GET', '/dashboard');
      return pred(d) && d;
    }, { what });

  await t.test('figures follow the media server on the next poll', async () => {
    await page.goto('/');
    await seeText(page, '[data-test=kpi-live] .kpi-value', '0 / 2');
    await seeText(page, '[data-test=kpi-live] .kpi-sub', '2 offline');
    await seeText(page, '[data-test=status-line]', 'media core v0.0.0-fake · all systems normal · updated just now');
    assert.equal(await page.locator('[data-test=channel-row]').count(), 2);
    await freeze(page);

    await server.mediamtx.setList('paths', [livePath(news.path_name, 2)]);
    await dashboardUntil((d) => d.channels.online === 1 && d.viewers === 2, 'the server seeing News live');
    assert.equal(await text(page, '[data-test=kpi-live] .kpi-value'), '0 / 2', 'no poll yet');

    await page.clock.runFor(POLL_MS);
    await seeText(page, '[data-test=kpi-live] .kpi-value', '1 / 2');
    await seeText(page, '[data-test=kpi-live] .kpi-sub', '1 offline');
    await seeText(page, '[data-test=kpi-viewers] .kpi-value', '2');
    await seeText(page, '[data-test=top-row] .truncate', 'News');
    assert.equal(await text(page, '[data-test=top-row] span:last-child'), '2');
    assert.equal(await page.locator('[data-test=top-row]').count(), 1);
    assert.match(await page.locator('[data-test=top-row]').getAttribute('href'), new RegExp(`/channels/${news.id}$`));
    assert.equal((await page.locator('[data-test=channel-row]', { hasText: 'News' }).locator('.badge').textContent()).trim(), 'live');
  });

  await t.test('the media server down: "media core unreachable" and the red box', async () => {
    await server.mediamtx.fault('/v3', 'drop');
    await dashboardUntil((d) => d.server.reachable === false, 'the server seeing MediaMTX down');
    await page.clock.runFor(POLL_MS);
    await seeText(page, '[data-test=status-line]', 'media core unreachable');
    const box = await text(page, '[data-test=unreachable]');
    assert.match(box, /^MediaMTX could not be reached: \S/);
    assert.match(await page.locator('[data-test=server-dot]').getAttribute('class'), /\bbg-bad\b/);

    await server.mediamtx.clear();
    await dashboardUntil((d) => d.server.reachable === true, 'the server seeing MediaMTX back');
    await page.clock.runFor(POLL_MS);
    await until(async () => (await page.locator('[data-test=unreachable]').count()) === 0, { what: 'the red box gone' });
    assert.match(await page.locator('[data-test=server-dot]').getAttribute('class'), /\bbg-signal\b/);
  });

  await t.test('resources failing: no meters, the rest updates', async () => {
    assert.ok((await page.locator('[data-test=meter]').count()) >= 2, 'CPU and memory meters before');
    await page.route('**/api/admin/server/resources', (r) => r.fulfill(json({ message: 'boom' }, 500)));
    await server.mediamtx.setList('paths', [livePath(news.path_name, 3)]);
    await dashboardUntil((d) => d.viewers === 3, 'the server counting three viewers');
    await page.clock.runFor(POLL_MS);
    await seeText(page, '[data-test=kpi-viewers] .kpi-value', '3');
    assert.equal(await page.locator('[data-test=meter]').count(), 0);
    assert.equal(await page.locator('[data-test=host]').count(), 0);
    assert.equal(await page.locator('.text-bad', { hasText: 'boom' }).count(), 0, 'no toast for an optional call');
    // Once every answer in progress is out: a route removed under one would
    // answer it a second time.
    await page.unrouteAll({ behavior: 'wait' });
  });

  await t.test('peak, offline clamp, meter and level colours from canned answers', async () => {
    const canned = {
      '/api/admin/dashboard': {
        server: { reachable: true, version: 'v1.2.3', error: null },
        channels: { total: 2, enabled: 2, online: 3 },
        viewers: 9,
        access_tokens_active: 4,
        ingress_kbps: 1500,
        egress_kbps: 512,
        traffic: {
          today: { ingress_bytes: 1048576, egress_bytes: 2048 },
          last_24h: { ingress_bytes: 1073741824, egress_bytes: 0 },
        },
      },
      '/api/admin/channel': {
        data: [
          { id: 7, name: '<b>Bold</b>', path_name: 'live/bold', group_title: 'Films', source_type: 2, is_enabled: false,
            status: { online: false, inbound_kbps: 0, viewers: 0 } },
        ],
        meta: { current_page: 1, last_page: 1, total: 1 },
      },
      '/api/admin/server/resources': {
        hostname: 'relay-1', platform: 'Linux', uptime_seconds: 190800, ffmpeg_processes: 3, cpu_cores: 8,
        cpu_percent: 90, load_average: [1.5, 0.75, 0.5], memory_percent: null, memory_used_bytes: null,
        memory_total_bytes: null,
        disks: {
          a: { used_percent: 85, total_bytes: 2048, free_bytes: 1024 },
          b: { used_percent: 86, total_bytes: 100, free_bytes: 14 },
          c: { used_percent: 65, total_bytes: 100, free_bytes: 35 },
          d: { used_percent: 150, total_bytes: 100, free_bytes: 0 },
        },
      },
      '/api/admin/stats/history': {
        points: [
          { at: '2030-01-01T10:00:00Z', egress_kbps: 1500, ingress_kbps: 10, viewers: 5 },
          { at: '2030-01-01T10:30:00Z', egress_kbps: 1500, ingress_kbps: 30, viewers: 7 },
          { at: '2030-01-01T11:00:00Z', egress_kbps: 200, ingress_kbps: 30, viewers: 7 },
        ],
      },
      '/api/admin/event': {
        data: [
          { id: 4, created_at: '2030-01-01T11:05:00.000000Z', level: 4, level_text: 'ERROR', message: '<img src=x onerror=alert(1)>' },
          { id: 3, created_at: '2030-01-01T11:04:00.000000Z', level: 3, level_text: 'WARN', message: 'warned' },
          { id: 2, created_at: '2030-01-01T11:03:00.000000Z', level: 2, level_text: 'OK', message: 'fine' },
          { id: 1, created_at: '2030-01-01T11:02:00.000000Z', level: 1, level_text: 'INFO', message: 'noted' },
        ],
      },
    };
    await page.route('**/api/admin/**', (r) => {
      const body = canned[new URL(r.request().url()).pathname];
      return body ? r.fulfill(json(body)) : r.fallback();
    });
    await page.clock.runFor(POLL_MS);

    await seeText(page, '[data-test=kpi-live] .kpi-value', '3 / 2');
    await seeText(page, '[data-test=kpi-live] .kpi-sub', 'all enabled channels live');
    assert.equal(await text(page, '[data-test=kpi-viewers] .kpi-sub'), '4 active lines');
    assert.equal(await text(page, '[data-test=kpi-in] .kpi-value'), '1.5 Mb/s');
    assert.equal(await text(page, '[data-test=kpi-in] .kpi-sub'), 'today 1.0 MB · 24h 1.0 GB');
    assert.equal(await text(page, '[data-test=status-line]'), 'media core v1.2.3 · all systems normal · updated just now');

    // The first of two equal highest points is the peak, in the page's zone.
    assert.equal(await text(page, '[data-test=peak]'), 'peak 1.5 Mb/s at 10:00');
    await page.getByRole('button', { name: 'viewers', exact: true }).click();
    await seeText(page, '[data-test=peak]', 'peak 7 at 10:30');
    await page.getByRole('button', { name: 'in', exact: true }).click();
    await seeText(page, '[data-test=peak]', 'peak 30 kb/s at 10:30');

    assert.equal(await text(page, '[data-test=host]'), 'relay-1 · Linux · up 2d 5h');
    const meters = await page.locator('[data-test=meter]').evaluateAll((els) =>
      els.map((el) => {
        const bar = el.querySelector('[data-test=meter-bar]');
        const tone = ['bg-bad', 'bg-warn', 'bg-signal'].filter((c) => bar.classList.contains(c));
        return [el.querySelector('span').textContent, el.querySelector('.mono').textContent, tone.join(' '),
          bar.style.width, el.lastElementChild.textContent];
      }));
    assert.deepEqual(meters, [
      ['CPU', '90%', 'bg-bad', '90%', 'load 1.5 / 0.75 / 0.5'],
      ['Memory', 'n/a', 'bg-signal', '0%', ''],
      ['Disk · a', '85%', 'bg-warn', '85%', '1 KB / 2 KB'],
      ['Disk · b', '86%', 'bg-bad', '86%', '86 B / 100 B'],
      ['Disk · c', '65%', 'bg-signal', '65%', '65 B / 100 B'],
      ['Disk · d', '150%', 'bg-bad', '100%', '100 B / 100 B'],
    ]);

    const levels = await page.locator('[data-test=level]').evaluateAll((els) =>
      els.map((el) => [el.textContent, ['text-bad', 'text-warn', 'text-signal', 'text-muted'].find((c) => el.classList.contains(c))]));
    assert.deepEqual(levels, [['ERROR', 'text-bad'], ['WARN', 'text-warn'], ['OK', 'text-signal'], ['INFO', 'text-muted']]);
    assert.equal(await text(page, '[data-test=event] span'), '11:05');
    // Markup from the API stays text.
    assert.equal(await page.locator('[data-test=events] img').count(), 0);
    assert.equal(await page.locator('[data-test=channels] b').count(), 0);
    assert.equal(await text(page, '[data-test=channel-row] a'), '<b>Bold</b>');
    assert.equal(await text(page, '[data-test=channel-row] .text-muted'), 'live/bold · Films');
    assert.equal(await text(page, '[data-test=channel-row] td:nth-child(2)'), 'PULL');
    assert.equal(await text(page, '[data-test=channel-row] td:nth-child(5)'), 'disabled');
    assert.equal(await page.locator('[data-test=top-row]').count(), 0);
    assert.ok((await text(page, '[data-test=top]')).includes('Nobody is watching right now.'));

    // An empty catalogue and history: the invitation, no bars, no peak.
    canned['/api/admin/channel'] = { data: [], meta: { current_page: 1, last_page: 1, total: 0 } };
    canned['/api/admin/stats/history'] = { points: [] };
    canned['/api/admin/event'] = { data: [] };
    await page.clock.runFor(POLL_MS);
    await until(async () => (await text(page, '[data-test=channels]')).includes('No channels yet.'), { what: 'the empty catalogue' });
    assert.match(await page.getByRole('link', { name: 'Create the first one.' }).getAttribute('href'), /\/channels\?new=1$/);
    assert.equal(await text(page, '[data-test=peak]'), '');
    assert.ok((await text(page, '[data-test=events]')).includes('No events yet.'));
    await page.unrouteAll({ behavior: 'wait' });
  });

  await t.test('reset: a wrong password keeps the dialog and polling resumes; the right one ends on /install', async () => {
    await page.clock.resume();
    let dashboards = 0;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/admin/dashboard') dashboards++;
    });
    await page.getByRole('button', { name: 'Reset everything' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reset this panel' });
    await dialog.waitFor({ state: 'visible' });
    const submit = dialog.getByRole('button', { name: 'Delete everything and reset' });
    assert.equal(await submit.isDisabled(), true, 'disabled without password and switch');
    await dialog.locator('input[type=password]').fill('not the password');
    assert.equal(await submit.isDisabled(), true, 'disabled without the switch');
    await dialog.getByText('I understand this cannot be undone.').click();
    assert.equal(await submit.isDisabled(), false);

    await submit.click();
    await seeText(page, '[data-test=reset-error]', 'The password is incorrect.');
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await submit.isDisabled(), false, 'ready for another try');
    const before = dashboards;
    await page.clock.runFor(POLL_MS);
    await until(() => dashboards > before, { what: 'polling resumed after the failed reset' });

    await dialog.locator('input[type=password]').fill(ADMIN.password);
    await submit.click();
    // A call of the shared stores still in flight may be refused now and
    // reload the page first; every road ends on the installer.
    await until(async () => {
      if (new URL(page.url()).pathname !== '/install') return false;
      await page.waitForLoadState('load');
      return (await page.getByRole('button', { name: 'Finish setup' }).count()) === 1;
    }, { what: 'the installer after the reset' });
    const users = await fetch(`${server.url}/api/admin/auth/me`, { headers: { Accept: 'application/json', Authorization: `Bearer ${token}` } });
    assert.equal(users.status, 401, 'every token went with the reset');
  });
});
