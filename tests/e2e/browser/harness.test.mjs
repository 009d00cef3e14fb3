// The harness itself: the server it starts talks to its stand-in, the
// stand-in's control routes change what the server sees, and the page
// guards catch what every browser test relies on them to catch.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { apiCall, apiLogin, newPage, openBrowser, startServer, until } from './harness.mjs';

test('the server reaches its stand-in, which the test drives', async (t) => {
  const server = await startServer(t, { installed: true });
  const token = await apiLogin(server);

  await apiCall(server, token, 'POST', '/channel', { name: 'News', source_type: 1 });
  const paths = await until(async () => {
    const p = await server.mediamtx.paths();
    return Object.keys(p).length > 0 && p;
  }, { what: 'a path written for the new channel' });
  assert.ok(Object.keys(paths).some((name) => name.includes('news')), JSON.stringify(paths));

  await server.mediamtx.setInfo({ version: 'v9.8.7' });
  let d = await apiCall(server, token, 'GET', '/dashboard');
  assert.equal(d.server.reachable, true, JSON.stringify(d.server));

  await server.mediamtx.fault('/v3', 'drop');
  d = await until(async () => {
    const now = await apiCall(server, token, 'GET', '/dashboard');
    return now.server.reachable === false && now;
  }, { what: 'the dashboard seeing the media server down' });
  assert.ok(d.server.error, 'the reason is given');

  await server.mediamtx.clear();
  d = await until(async () => {
    const now = await apiCall(server, token, 'GET', '/dashboard');
    return now.server.reachable === true && now;
  }, { what: 'the dashboard seeing the media server back' });
  assert.equal(d.server.version, 'v9.8.7');

  await assert.rejects(apiCall(server, 'wrong', 'GET', '/dashboard'), (e) => e.status === 401);
});

test('the page guards record outside requests, console errors and page errors', async (t) => {
  const server = await startServer(t);
  const browser = await openBrowser(t);
  const page = await newPage(t, browser, server);
  await page.goto('/up');
  assert.deepEqual(page.problems, []);

  // An API answer's status line is the browser's own and allowed.
  await page.evaluate(() => fetch('/api/admin/dashboard').then((r) => r.status));
  assert.deepEqual(page.problems, []);

  const outside = await page.evaluate(() => fetch('http://198.51.100.7/x').then(() => 'answered', () => 'blocked'));
  assert.equal(outside, 'blocked');
  await page.evaluate(() => console.error('something broke'));
  await page.evaluate(() => setTimeout(() => { throw new Error('uncaught'); }, 0));
  await until(() => page.problems.some((p) => p.startsWith('page error')), { what: 'the page error recorded' });
  const seen = page.problems.splice(0).join('\n');
  assert.match(seen, /request to an outside host: GET http:\/\/198\.51\.100\.7\/x/);
  assert.match(seen, /console error .*something broke/);
  assert.match(seen, /page error .*uncaught/);
});
