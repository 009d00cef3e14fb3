// The browser-test harness: the real executable on a free loopback port with
// a fresh SQLite file and its own MediaMTX stand-in, Debian's Chromium
// driven headless through playwright-core, and the panel's sign-in steps.
//
//   import { test } from 'node:test';
//   import { startServer, openBrowser, newPage, install, signIn, apiLogin, apiCall, ADMIN } from './harness.mjs';
//
//   test('…', async (t) => {
//     const server = await startServer(t);          // stopped by t.after
//     const browser = await openBrowser(t);         // closed by t.after
//     const page = await newPage(t, browser, server);
//     await install(page, server);                  // signed in on "/"
//   });
//
// Environment (CTest sets all of them; by hand only VEK_BUILD_DIR is needed):
//   VEK_BUILD_DIR        the build folder (default: <repo>/build)
//   VEK_VEKPLANE_BIN     the executable (default: $VEK_BUILD_DIR/vekplane)
//   VEK_FAKE_MEDIAMTX_BIN the stand-in (default: $VEK_BUILD_DIR/tests/fakes/mediamtx/fake-mediamtx)
//   VEK_CHROMIUM         the browser (default: /usr/bin/chromium); a missing one fails the test
//   VEK_KEEP_TMP=1       keep each server's folder (database, logs) after the test
//
// axeAudit(page) runs the axe-core audit on the page and answers its violations.
//
// startServer(t, options):
//   env          variables added to (and overriding) the server's environment
//   standalone   true: `serve --standalone --no-mediamtx` (NO_MEDIAMTX=1, no
//                downloads), the gateway in front; the stand-in still answers
//                the control API
//   installed    true: ADMIN exists from boot (ADMIN_EMAIL…), no first-run form
//   mediamtx     false: no stand-in; MEDIAMTX_API_URL names a closed port
// The server: { url, port, dir, output(), stop(), mediamtx }, where
// mediamtx is { url, paths(), setList(kind, items), setRecordings(path, segments),
// setInfo(info), fault(prefix, kind, extra), clear() }; kind of setList is the
// middle of "/v3/<kind>/list" ("paths", "rtsp/sessions", "hls/sessions", …);
// fault kinds: "drop", "cut", "stall" (extra.delay_ms), "fail" (extra.status,
// extra.message), "answer" (extra.status, extra.body); prefixes match a path
// and everything below it ("/v3" is the whole control API, "/list" playback).
//
// newPage(t, browser, server, options): a page in a context of its own whose
// base URL is the server. Options: timezoneId (default "UTC"), clipboard
// (true grants the clipboard permissions; false leaves the browser's
// default, which refuses), allow (a list of RegExps of console errors the
// test expects, e.g. the "net::ERR_FAILED" line of a request it aborts), and
// any other option of browser.newContext. The test fails on a page error, a
// console error (except "Failed to load resource: … status of N", which
// API answers make and tests check by status) or a request to any host but
// 127.0.0.1 (which the browser's dead proxy keeps from leaving). page.problems lists what was seen so far; a
// test that provokes one on purpose may take it out of that list.

import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = process.env.VEK_BUILD_DIR || join(repo, 'build');
const vekplaneBin = process.env.VEK_VEKPLANE_BIN || join(buildDir, 'vekplane');
const fakeBin = process.env.VEK_FAKE_MEDIAMTX_BIN || join(buildDir, 'tests/fakes/mediamtx/fake-mediamtx');
const chromiumBin = process.env.VEK_CHROMIUM || '/usr/bin/chromium';

export const ADMIN = Object.freeze({ name: 'Ada Admin', email: 'ada@example.com', password: 'correct-horse-42' });

// ---- processes ----

// Every child still running when this process ends is killed, whatever
// ended it; setpriv makes the kernel kill them too when this process is
// killed outright (a CTest timeout).
const children = new Set();
process.on('exit', () => {
  for (const c of children) {
    try {
      c.kill('SIGKILL');
    } catch {}
  }
});
let setpriv = null;
try {
  accessSync('/usr/bin/setpriv', constants.X_OK);
  setpriv = '/usr/bin/setpriv';
} catch {}

function executable(path, what) {
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${what} not found at ${path} (build it, or set VEK_BUILD_DIR)`);
  }
}

class Child {
  constructor(name, bin, args, { env, cwd }) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.exited = null; // { code, signal } once it ended
    const [cmd, argv] = setpriv ? [setpriv, ['--pdeathsig', 'KILL', '--', bin, ...args]] : [bin, args];
    this.proc = spawn(cmd, argv, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(this.proc);
    this.proc.stdout.setEncoding('utf8').on('data', (d) => {
      this.out += d;
      this.wake();
    });
    this.proc.stderr.setEncoding('utf8').on('data', (d) => {
      this.err += d;
    });
    this.waiters = [];
    this.done = new Promise((res) => {
      this.proc.on('exit', (code, signal) => {
        children.delete(this.proc);
        this.exited = { code, signal };
        this.wake();
        res(this.exited);
      });
      this.proc.on('error', (e) => {
        children.delete(this.proc);
        this.err += String(e);
        this.exited = { code: -1, signal: null };
        this.wake();
        res(this.exited);
      });
    });
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  // The first match of re in the standard output, once it appears.
  waitFor(re, ms) {
    return new Promise((res, rej) => {
      const check = () => {
        const m = this.out.match(re);
        if (m) return finish(() => res(m));
        if (this.exited) return finish(() => rej(new Error(`${this.name} ended (${JSON.stringify(this.exited)}) before ${re}\n${this.log()}`)));
      };
      const timer = setTimeout(() => finish(() => rej(new Error(`${this.name}: no ${re} within ${ms} ms\n${this.log()}`))), ms);
      const finish = (f) => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        f();
      };
      this.waiters.push(check);
      check();
    });
  }

  log() {
    return `--- ${this.name} stdout\n${this.out}--- ${this.name} stderr\n${this.err}`;
  }

  // SIGTERM, then SIGKILL after `ms`; resolves with how it ended.
  async stop(ms = 10000) {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), ms);
    const how = await this.done;
    clearTimeout(timer);
    return how;
  }
}

// Each test's clean-ups, run once after it in reverse order, each whatever
// the others did; what they report fails the test afterwards. One hook for
// all of them, because node's runner skips the later hooks once one throws.
const cleanups = new WeakMap();
function onEnd(t, fn) {
  let list = cleanups.get(t);
  if (!list) {
    list = [];
    cleanups.set(t, list);
    t.after(async () => {
      const failures = [];
      for (const f of list.reverse()) {
        try {
          await f();
        } catch (e) {
          failures.push(e?.message ?? String(e));
        }
      }
      if (failures.length > 0) throw new Error(failures.join('\n'));
    });
  }
  list.push(fn);
}

// Whether a listener could take `port` (0: the kernel's choice) on every
// address now: the port, or 0.
function bindable(port) {
  return new Promise((res) => {
    const s = createServer();
    s.unref();
    s.on('error', () => res(0));
    s.listen({ port, host: '0.0.0.0', exclusive: true }, () => {
      const got = s.address().port;
      s.close(() => res(got));
    });
  });
}

// Ports Chromium will not open a page on (net::ERR_UNSAFE_PORT) in the
// range freePort draws from.
const browserRefuses = new Set([10080]);

// A port nothing listens on now, for a server that must be told its port
// before it listens. Drawn below the system's ephemeral range, where
// neither bind(0) nor an outgoing connection ever lands, so only another
// explicit choice can take it before the server binds.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {}
  const lowest = 10000;
  if (low - lowest >= 1000) {
    for (let i = 0; i < 200; i++) {
      const port = lowest + Math.floor(Math.random() * (low - lowest));
      if (browserRefuses.has(port)) continue;
      if ((await bindable(port)) === port) return port;
    }
  }
  return bindable(0);
}

// Polls fn until it returns a truthy value (returned) or `ms` pass (throws
// naming `what`): for conditions outside the browser, such as what the
// stand-in holds.
export async function until(fn, { ms = 10000, every = 100, what = 'condition' } = {}) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) throw new Error(`${what} not reached within ${ms} ms (last: ${last})`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// ---- the stand-in ----

async function control(url, method, path, body) {
  const r = await fetch(url + '/_control' + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`stand-in ${method} /_control${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

function mediamtxClient(url) {
  return {
    url,
    paths: () => control(url, 'GET', '/paths'),
    setList: (kind, items) => control(url, 'PUT', `/list/${kind}`, items),
    setRecordings: (path, segments) => control(url, 'PUT', `/recordings/${path}`, segments),
    setInfo: (info) => control(url, 'PUT', '/info', info),
    fault: (prefix, kind, extra = {}) => control(url, 'POST', '/fault', { prefix, kind, ...extra }),
    clear: () => control(url, 'DELETE', '/faults'),
  };
}

// ---- the server ----

export async function startServer(t, options = {}) {
  const { env = {}, standalone = false, installed = false, mediamtx = true } = options;
  executable(vekplaneBin, 'vekplane');
  const dir = mkdtempSync(join(tmpdir(), 'vek-browser-'));
  const started = [];
  let stopped = null;
  const stop = () => {
    stopped ??= (async () => {
      const hows = await Promise.all(started.map((c) => c.stop()));
      if (!process.env.VEK_KEEP_TMP) {
        rmSync(dir, { recursive: true, force: true });
      } else {
        for (const c of started) writeFileSync(join(dir, `${c.name}.log`), c.log());
      }
      return hows;
    })();
    return stopped;
  };
  onEnd(t, stop);

  let fake = null;
  // Without the stand-in: the discard port, where nothing listens.
  let apiURL = 'http://127.0.0.1:9';
  if (mediamtx) {
    executable(fakeBin, 'fake-mediamtx');
    fake = new Child('fake-mediamtx', fakeBin, ['--listen', '127.0.0.1:0'], { env: { PATH: process.env.PATH }, cwd: dir });
    started.push(fake);
    const m = await fake.waitFor(/listening on (127\.0\.0\.1:\d+)/, 10000);
    apiURL = `http://${m[1]}`;
  }

  // The server must know its own address before it listens (APP_URL, the
  // media server's hooks), so it cannot take port 0: a free port is picked,
  // and picked again when another process took it first (the server then
  // fails to bind, or in standalone mode moves to another port).
  let port, url, serverEnv, serve;
  for (let attempt = 1; ; attempt++) {
    port = await freePort();
    url = `http://127.0.0.1:${port}`;
    serverEnv = {
      PATH: process.env.PATH,
      HOME: dir,
      TZ: 'UTC',
      APP_ENV: 'local',
      APP_URL: url,
      APP_BASE_PATH: dir,
      DB_CONNECTION: 'sqlite',
      DB_DATABASE: join(dir, 'app.sqlite'),
      CACHE_STORE: 'memory',
      BCRYPT_ROUNDS: '4',
      MEDIAMTX_API_URL: apiURL,
      MEDIAMTX_PLAYBACK_URL: apiURL,
      MEDIAMTX_HLS_URL: apiURL,
      MEDIAMTX_TIMEOUT: '2',
      STREAM_PUBLIC_URL: url,
      ...(installed ? { ADMIN_EMAIL: ADMIN.email, ADMIN_PASSWORD: ADMIN.password, ADMIN_NAME: ADMIN.name } : {}),
      ...(standalone ? { NO_MEDIAMTX: '1', MEDIAMTX_AUTO_INSTALL: '0', FFMPEG_AUTO_INSTALL: '0' } : {}),
      ...env,
    };
    const args = ['serve', '--listen', `127.0.0.1:${port}`, ...(standalone ? ['--standalone', '--no-mediamtx'] : [])];
    serve = new Child('vekplane', vekplaneBin, args, { env: serverEnv, cwd: dir });
    started.push(serve);
    let listening = null;
    try {
      listening = await serve.waitFor(/listening on 127\.0\.0\.1:(\d+)\n/, 60000);
    } catch (e) {
      if (attempt >= 5 || !/address already in use/i.test(serve.err)) throw e;
    }
    if (listening && Number(listening[1]) === port) break;
    if (listening && attempt >= 5) throw new Error(`vekplane listens on ${listening[0]}, not on port ${port}\n${serve.log()}`);
    await serve.stop();
    started.splice(started.indexOf(serve), 1);
  }

  return {
    url,
    port,
    dir,
    env: serverEnv,
    output: () => serve.out + serve.err,
    stop,
    mediamtx: fake ? mediamtxClient(apiURL) : null,
  };
}

// ---- the browser ----

export async function openBrowser(t) {
  executable(chromiumBin, 'Chromium');
  // Everything but loopback goes to a proxy on the discard port, where
  // nothing listens (and no test server can: it is privileged), so no
  // request leaves the machine; newPage reports such requests. Not a
  // route: routing turns the browser's cache off and costs a round trip
  // per request.
  const browser = await chromium.launch({
    executablePath: chromiumBin,
    headless: true,
    proxy: { server: 'http://127.0.0.1:9', bypass: '127.0.0.1' },
  });
  onEnd(t, () => browser.close());
  return browser;
}

const apiStatusLine = /^Failed to load resource: the server responded with a status of \d+/;

export async function newPage(t, browser, server, options = {}) {
  const { timezoneId = 'UTC', clipboard = false, allow = [], ...contextOptions } = options;
  const context = await browser.newContext({
    baseURL: server.url,
    timezoneId,
    permissions: clipboard ? ['clipboard-read', 'clipboard-write'] : [],
    ...contextOptions,
  });
  const problems = [];
  const outside = (r) => {
    const u = new URL(r.url());
    if (/^(https?|wss?):$/.test(u.protocol) && u.hostname !== '127.0.0.1') {
      problems.push(`request to an outside host: ${r.method()} ${u.href}`);
    }
  };
  context.on('request', outside);
  const watch = (p) => {
    p.on('console', (m) => {
      if (m.type() !== 'error') return;
      const text = m.text();
      if (apiStatusLine.test(text) || allow.some((re) => re.test(text))) return;
      problems.push(`console error on ${p.url()}: ${text}`);
    });
    p.on('pageerror', (e) => problems.push(`page error on ${p.url()}: ${e.stack || e}`));
  };
  context.on('page', watch);
  const page = await context.newPage();
  page.problems = problems;
  onEnd(t, async () => {
    await context.close().catch(() => {});
    if (problems.length > 0) throw new Error(`the browser saw:\n  ${problems.join('\n  ')}`);
  });
  return page;
}

// The axe-core accessibility audit of the page as it is now (axe.min.js of
// the pinned npm package, injected into the page): its violations, each
// { id, impact, help, nodes: [selector…] }.
let axeSource = null;
export async function axeAudit(page, options = {}) {
  axeSource ??= readFileSync(join(repo, 'node_modules/axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate((o) => window.axe.run(document, { resultTypes: ['violations'], ...o }), options);
  return result.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')),
  }));
}

// Clicks what starts a form submission and waits for the document it
// leads to.
async function submit(page, locator) {
  await Promise.all([page.waitForEvent('load'), locator.click()]);
}

// The first-run form with ADMIN's fields and the preset profiles as offered;
// ends signed in on "/".
export async function install(page, server, { panelName = '' } = {}) {
  await page.goto('/');
  if (new URL(page.url()).pathname !== '/install') throw new Error(`"/" led to ${page.url()}, not /install`);
  if (panelName) await page.locator('[name="panel_name"]').fill(panelName);
  await page.locator('[name="name"]').fill(ADMIN.name);
  await page.locator('[name="email"]').fill(ADMIN.email);
  await page.locator('[name="password"]').fill(ADMIN.password);
  await page.locator('[name="password_confirmation"]').fill(ADMIN.password);
  await submit(page, page.getByRole('button', { name: 'Finish setup' }));
  if (page.url() !== server.url + '/') throw new Error(`setup ended on ${page.url()}, not on /`);
}

// The sign-in form; ends wherever the server sends the browser (the test
// checks). The panel's login throttle is real: sign in once per file.
export async function signIn(page, server, email, password) {
  await page.goto('/login');
  await page.locator('[name="email"]').fill(email);
  await page.locator('[name="password"]').fill(password);
  await submit(page, page.getByRole('button', { name: 'Sign in' }));
}

// ---- the admin API, for seeding ----

// A bearer token of the admin API for `email` (ADMIN by default).
export async function apiLogin(server, email = ADMIN.email, password = ADMIN.password) {
  const r = await fetch(`${server.url}/api/admin/auth/login`, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password, device_name: 'browser-tests' }),
  });
  const body = await r.json().catch(() => null);
  if (r.status !== 200 || !body?.token) throw new Error(`admin API login: ${r.status} ${JSON.stringify(body)}`);
  return body.token;
}

// One admin API call (path below "/api/admin"); answers the parsed body (null
// when empty) and throws on any status but 2xx, with .status and .body.
export async function apiCall(server, token, method, path, body = null, query = null) {
  let url = `${server.url}/api/admin${path}`;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== null && v !== undefined && v !== '') q.append(k, String(v));
    if ([...q].length > 0) url += (url.includes('?') ? '&' : '?') + q;
  }
  const headers = { Accept: 'application/json', Authorization: `Bearer ${token}` };
  if (body !== null) headers['Content-Type'] = 'application/json';
  const r = await fetch(url, { method, headers, body: body === null ? undefined : JSON.stringify(body) });
  const text = await r.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  if (r.status < 200 || r.status > 299) {
    const e = new Error(`${method} ${path}: ${r.status} ${text}`);
    e.status = r.status;
    e.body = parsed;
    throw e;
  }
  return parsed;
}
