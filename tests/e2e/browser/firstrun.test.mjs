// First run: a fresh panel sends every visitor to the setup form, a refused
// submission comes back with its error where it belongs and the choices the
// visitor made, and a good one ends signed in on the overview with what was
// chosen.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN, apiCall, apiLogin, newPage, openBrowser, startServer } from './harness.mjs';

const PRESETS = ['1080p', '720p', '480p', '360p', '240p'];
const DEFAULTS = ['720p', '480p', '360p'];

async function ticked(page) {
  return page.$$eval('input[name="profiles[]"]', (boxes) => boxes.filter((b) => b.checked).map((b) => b.value));
}

async function setTicks(page, keys) {
  for (const key of PRESETS) await page.locator(`input[name="profiles[]"][value="${key}"]`).setChecked(keys.includes(key));
}

async function submit(page) {
  await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: 'Finish setup' }).click()]);
}

// Whether `text` stands after the field `after` and before the field
// `before` in the document: the error under a field, whatever the markup.
function textBetween(page, text, after, before) {
  return page.evaluate(([text, after, before]) => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const a = document.querySelector(`[name="${after}"]`);
    const b = document.querySelector(`[name="${before}"]`);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.includes(text)) continue;
      const afterA = a.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING;
      const beforeB = b.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_PRECEDING;
      if (afterA && beforeB) return true;
    }
    return false;
  }, [text, after, before]);
}

test('first run: the setup form, a refused submission, then the overview', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);

  for (const path of ['/', '/channels', '/login']) {
    await page.goto(path);
    assert.equal(new URL(page.url()).pathname, '/install', `${path} leads to the setup form`);
  }
  assert.deepEqual(await ticked(page), DEFAULTS, 'the default ladder is offered');
  const csrf = await page.locator('form input[name="_token"]').inputValue();
  assert.match(csrf, /^[A-Za-z0-9]{40}$/, 'the form carries its CSRF token');

  // Mismatched passwords with every box cleared: the error under Password,
  // the typed name kept, the passwords not refilled, and the defaults ticked
  // again (an empty group sends no "profiles").
  await page.locator('[name="name"]').fill('Grace Hopper');
  await page.locator('[name="email"]').fill(ADMIN.email);
  await page.locator('[name="password"]').fill(ADMIN.password);
  await page.locator('[name="password_confirmation"]').fill(ADMIN.password + 'x');
  await setTicks(page, []);
  await submit(page);
  assert.equal(new URL(page.url()).pathname, '/install');
  const message = 'The password field confirmation does not match.';
  assert.ok(await textBetween(page, message, 'password', 'password_confirmation'), `"${message}" under Password`);
  assert.equal(await page.locator('[name="name"]').inputValue(), 'Grace Hopper');
  assert.equal(await page.locator('[name="email"]').inputValue(), ADMIN.email);
  assert.equal(await page.locator('[name="password"]').inputValue(), '');
  assert.deepEqual(await ticked(page), DEFAULTS);

  // A refused submission with a box of its own: the choice survives.
  await page.locator('[name="password"]').fill(ADMIN.password);
  await page.locator('[name="password_confirmation"]').fill(ADMIN.password + 'y');
  await setTicks(page, ['240p']);
  await submit(page);
  assert.ok(await textBetween(page, message, 'password', 'password_confirmation'));
  assert.deepEqual(await ticked(page), ['240p']);

  // The good one: 1080p added to the defaults.
  const chosen = ['1080p', ...DEFAULTS];
  await page.locator('[name="name"]').fill(ADMIN.name);
  await page.locator('[name="password"]').fill(ADMIN.password);
  await page.locator('[name="password_confirmation"]').fill(ADMIN.password);
  await setTicks(page, chosen);
  await submit(page);
  assert.equal(page.url(), server.url + '/');
  assert.match(await page.title(), /^Overview · /);

  // The sidebar counts come from the API with the session's own token.
  const navCount = (path, n) =>
    page.waitForFunction(([path, n]) => {
      const a = [...document.querySelectorAll('a.nav-item')].find((l) => new URL(l.href).pathname === path);
      return a && a.textContent.replace(/\s+/g, ' ').trim().endsWith(` ${n}`);
    }, [path, String(n)], { timeout: 10000 });
  await navCount('/admins', 1);
  await navCount('/transcode-profiles', chosen.length);

  const token = await apiLogin(server);
  const profiles = await apiCall(server, token, 'GET', '/transcode_profile', null, { per_page: 100 });
  assert.deepEqual(profiles.data.map((p) => p.suffix).sort(), [...chosen].sort());
  const admins = await apiCall(server, token, 'GET', '/user', null, { per_page: 100 });
  assert.deepEqual(admins.data.map((u) => u.name), [ADMIN.name]);

  // Installed: the setup form is gone for good.
  await page.goto('/install');
  assert.equal(new URL(page.url()).pathname, '/', 'signed in, /install ends on the overview');
});
