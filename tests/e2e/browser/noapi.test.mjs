// Every panel page without its API: the shell and the navigation still
// render, the failure is told in an error toast, and nothing throws. And
// outside text with markup in it reaches the overview as text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ADMIN, apiCall, apiLogin, newPage, openBrowser, signIn, startServer } from './harness.mjs';

const PAGES = ['/', '/channels', '/channels/1', '/access-tokens', '/bouquets', '/transcode-profiles', '/admins', '/settings'];

// How the API fails, and the message the page then shows.
const FAILURES = [
  { how: 'aborted', message: 'Failed to fetch', handle: (route) => route.abort('failed') },
  {
    how: 'answering 500',
    message: 'Server Error',
    handle: (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"Server Error"}' }),
  },
];

// One server and one sign-in for the file: the login throttle is real.
test('the overview and every page, with and without the API', async (t) => {
  const server = await startServer(t, { installed: true });
  const token = await apiLogin(server);
  const names = ['<img src=x onerror=window.__x=1>', '<b>bold</b> & <i>co</i>'];
  for (const name of names) await apiCall(server, token, 'POST', '/channel', { name, source_type: 1 });
  const browser = await openBrowser(t);
  const first = await newPage(t, browser, server);
  await signIn(first, server, ADMIN.email, ADMIN.password);
  const session = await first.context().storageState();

  await t.test('names and event messages with markup reach the overview as text', async () => {
    for (const name of names) {
      // The channel table and the event list ("Channel … created").
      await first.getByText(name, { exact: true }).first().waitFor();
      await first.getByText(`Channel ${name} created`, { exact: true }).first().waitFor();
    }
    const made = await first.evaluate(() => ({
      img: document.querySelectorAll('img[src="x"]').length,
      b: [...document.querySelectorAll('b, i')].filter((e) => e.textContent === 'bold' || e.textContent === 'co').length,
      ran: window.__x === 1,
    }));
    assert.deepEqual(made, { img: 0, b: 0, ran: false });
  });

  await t.test('without the API every page renders its shell and an error toast', async () => {
    for (const { how, message, handle } of FAILURES) {
      // An aborted request is logged by the browser as a failed load.
      const page = await newPage(t, browser, server, { storageState: session, allow: [/net::ERR_FAILED/] });
      await page.route('**/api/admin/**', handle);
      for (const path of PAGES) {
        const where = `${path}, API ${how}`;
        const answer = await page.goto(path);
        assert.equal(answer.status(), 200, where);
        assert.equal(await page.locator('a.nav-item:visible').count(), 7, `${where}: the navigation`);
        await page.getByText(message).first().waitFor({ timeout: 10000 }).catch(() => {
          throw new Error(`${where}: no "${message}" toast`);
        });
      }
      // The page still polls: answers in progress go out before the route.
      await page.unrouteAll({ behavior: 'wait' });
    }
  });
});
