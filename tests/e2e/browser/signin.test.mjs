// Signing in: the form's refusals, the return to the page that asked for a
// sign-in, which sign-ins leave the remember cookie, the support link's
// banner, and the CSRF check of the panel's forms.
import assert from 'node:assert/strict';
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { ADMIN, install, newPage, openBrowser, signIn, startServer } from './harness.mjs';

const REFUSED = 'These credentials do not match our records.';

// The management server's side of a support link: an Ed25519 key pair, the
// public half configured in the server.
const keys = generateKeyPairSync('ed25519');
const publicKey = keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
const b64url = (buf) => Buffer.from(buf).toString('base64url');

function supportLink(server, agent) {
  const lk = readFileSync(join(server.dir, 'storage/app/installation.id'), 'utf8').trim();
  const payload = b64url(JSON.stringify({ lk, exp: Math.floor(Date.now() / 1000) + 600, jti: randomBytes(12).toString('hex'), by: agent }));
  const signature = b64url(sign(null, Buffer.from(payload), keys.privateKey));
  return `/support/${payload}.${signature}`;
}

// The "remember_web" lines of every Set-Cookie the page's answers carried.
// An answer whose headers can no longer be read because its page or frame
// went away counts as carrying none: a lost line can only fail the lifetime
// check below, and whether a cookie was kept is read from the browser's jar.
function watchRemember(page) {
  const lines = [];
  const gone = (e) => {
    if (/has been closed/.test(String(e?.message ?? e))) return null;
    throw e;
  };
  page.on('response', (r) =>
    lines.push(
      r
        .headerValue('set-cookie')
        .catch(gone)
        .then((v) => (v ?? '').split('\n').filter((l) => l.startsWith('remember_web='))),
    ),
  );
  return async () => (await Promise.all(lines)).flat();
}

// The remember cookie the browser holds, with the lifetime in seconds that
// the server gave it (the browser caps what it keeps at 400 days).
async function rememberCookie(page) {
  const c = (await page.context().cookies()).find((c) => c.name === 'remember_web') ?? null;
  if (!c) return null;
  const line = (await page.rememberLines()).at(-1) ?? '';
  const maxAge = line.match(/;\s*max-age=(\d+)/i);
  const expires = line.match(/;\s*expires=([^;]+)/i);
  const lifetime = maxAge ? Number(maxAge[1]) : expires ? (Date.parse(expires[1]) - Date.now()) / 1000 : 0;
  return { ...c, lifetime };
}

// Whether the planted markup became an element or ran.
async function planted(page) {
  return page.evaluate(() => ({ img: document.querySelectorAll('img[src="x"]').length, ran: window.__x === 1 }));
}

test('sign-in, remember cookie and support link', async (t) => {
  const server = await startServer(t, { env: { SUPPORT_LINK_PUBLIC_KEY: publicKey } });
  const browser = await openBrowser(t);

  // Which sign-ins set the remember cookie: the setup form and the sign-in
  // form do, a support link never.
  const remembered = {};
  {
    const page = await newPage(t, browser, server);
    page.rememberLines = watchRemember(page);
    await install(page, server);
    remembered.setup = await rememberCookie(page);
  }

  const page = await newPage(t, browser, server);
  page.rememberLines = watchRemember(page);
  await page.goto('/settings');
  assert.equal(new URL(page.url()).pathname, '/login', 'signed out, /settings asks for a sign-in');

  for (const [what, email, password] of [
    ['a wrong password', ADMIN.email, ADMIN.password + '!'],
    ['the address in capitals', ADMIN.email.toUpperCase(), ADMIN.password],
  ]) {
    await signIn(page, server, email, password);
    assert.equal(new URL(page.url()).pathname, '/login', what);
    assert.ok(await page.getByText(REFUSED).isVisible(), `${what}: "${REFUSED}"`);
    assert.equal(await page.locator('[name="email"]').inputValue(), email, `${what}: the address is kept`);
    assert.equal(await page.locator('[name="password"]').inputValue(), '', `${what}: the password is not`);
    assert.equal(await rememberCookie(page), null, what);
  }

  // The right one returns to the page that asked, once.
  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(page.url(), server.url + '/settings');
  remembered.form = await rememberCookie(page);
  await page.goto('/login');
  assert.equal(page.url(), server.url + '/', 'signed in, /login leads to the overview');
  await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'sign out →' }).click()]);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await rememberCookie(page), null, 'signing out drops the remember cookie');
  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(page.url(), server.url + '/', 'the next sign-in lands on the overview');

  // A support link signed with the configured key, its agent's name with
  // markup: signed in without the cookie, the name shown as text.
  const agent = '<img src=x onerror=window.__x=1>Eve';
  const support = await newPage(t, browser, server);
  support.rememberLines = watchRemember(support);
  await support.goto(supportLink(server, agent));
  assert.equal(support.url(), server.url + '/');
  await support.getByText(`signed in via the management server as ${agent}`).waitFor();
  assert.deepEqual(await planted(support), { img: 0, ran: false });
  remembered.support = await rememberCookie(support);

  const day = 24 * 3600;
  for (const [how, sets] of [['setup', true], ['form', true], ['support', false]]) {
    const c = remembered[how];
    if (!sets) {
      assert.equal(c, null, `${how} sets no remember cookie`);
      continue;
    }
    assert.ok(c, `${how} sets the remember cookie`);
    assert.match(c.value, /^\d+(\||%7C)[A-Za-z0-9]{60}$/, how);
    assert.ok(c.httpOnly && c.sameSite === 'Lax' && c.path === '/', `${how}: ${JSON.stringify(c)}`);
    assert.ok(Math.abs(c.lifetime - 1825 * day) < day, `${how}: it is given five years: ${JSON.stringify(c)}`);
  }

  // A used link does not open a second session.
  const link = supportLink(server, 'Mallory');
  const first = await newPage(t, browser, server);
  await first.goto(link);
  assert.equal(first.url(), server.url + '/');
  const again = await newPage(t, browser, server);
  const refused = await again.goto(link);
  assert.equal(refused.status(), 403);
  assert.ok(await again.getByText('Support link has already been used').isVisible());
});

test('every panel form carries its CSRF token and is refused without it', async (t) => {
  const server = await startServer(t, { installed: true });
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);

  const dropToken = () => page.evaluate(() => document.querySelectorAll('input[name="_token"]').forEach((i) => i.remove()));
  const formsCarryToken = () =>
    page.$$eval('form[method="post" i]', (forms) => forms.map((f) => !!f.querySelector('input[name="_token"]')));

  await page.goto('/login');
  assert.deepEqual(await formsCarryToken(), [true], 'the sign-in form');
  await dropToken();
  await page.locator('[name="email"]').fill(ADMIN.email);
  await page.locator('[name="password"]').fill(ADMIN.password);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Sign in' }).click(),
  ]);
  assert.equal(answer.status(), 419);
  await page.getByText('CSRF token mismatch.').waitFor();
  assert.equal(await (await page.context().cookies()).find((c) => c.name === 'remember_web'), undefined);

  await signIn(page, server, ADMIN.email, ADMIN.password);
  assert.equal(page.url(), server.url + '/');
  const forms = await formsCarryToken();
  assert.ok(forms.length >= 1 && forms.every(Boolean), `the layout's forms: ${forms}`);
  await dropToken();
  const [out] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.getByRole('button', { name: 'sign out →' }).click(),
  ]);
  assert.equal(out.status(), 419);
  await page.getByText('CSRF token mismatch.').waitFor();
  await page.goto('/');
  assert.equal(page.url(), server.url + '/', 'a refused sign-out leaves the session signed in');
});
