// The panel's pure helpers and its API client, in node without a browser.
// Times are checked in a zone away from UTC so that "local" is visible.
process.env.TZ = 'Asia/Tokyo';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import {
  kbps, date, bytes, duration, fieldError, barHeight, barTitle, withQuery,
} from '../../../resources/js/lib/format.js';
import { api, ApiError } from '../../../resources/js/lib/api.js';

test('formatting helpers', () => {
  const points = [{ v: 50 }, { v: 200 }, { v: 'x' }, { v: 1 }, {}];
  const cases = [
    // [what, got, want]
    ['kbps absent', kbps(undefined), '0 kb/s'],
    ['kbps null', kbps(null), '0 kb/s'],
    ['kbps zero', kbps(0), '0 kb/s'],
    ['kbps below 1000', kbps(999), '999 kb/s'],
    ['kbps at 1000', kbps(1000), '1.0 Mb/s'],
    ['kbps 1500', kbps(1500), '1.5 Mb/s'],
    ['kbps rounds to one decimal', kbps(12345), '12.3 Mb/s'],

    ['bytes null', bytes(null), '—'],
    ['bytes absent', bytes(undefined), '—'],
    ['bytes zero', bytes(0), '0 B'],
    ['bytes below a KB', bytes(1023), '1023 B'],
    ['bytes one KB', bytes(1024), '1 KB'],
    ['bytes KB without decimals', bytes(1536), '2 KB'],
    ['bytes one MB', bytes(1048576), '1.0 MB'],
    ['bytes GB', bytes(1.5 * 1024 ** 3), '1.5 GB'],
    ['bytes TB is the largest unit', bytes(2048 * 1024 ** 4), '2048.0 TB'],

    ['duration absent', duration(undefined), '—'],
    ['duration null', duration(null), '—'],
    ['duration zero is a value', duration(0), '0m'],
    ['duration minutes only', duration(59 * 60 + 59), '59m'],
    ['duration hours and minutes', duration(5 * 3600 + 12 * 60 + 30), '5h 12m'],
    ['duration days and hours', duration(2 * 86400 + 5 * 3600 + 59 * 60), '2d 5h'],
    ['duration whole days show 0h', duration(86400), '1d 0h'],

    ['date absent', date(undefined), '—'],
    ['date null', date(null), '—'],
    ['date empty', date(''), '—'],
    ['date not a date stays as it came', date('soon'), 'soon'],

    ['barHeight the largest is full', barHeight(points, points[1], 'v'), 100],
    ['barHeight proportional', barHeight(points, points[0], 'v'), 25],
    ['barHeight small values keep 2 %', barHeight(points, points[3], 'v'), 2],
    ['barHeight non-number counts as 0', barHeight(points, points[2], 'v'), 1.5],
    ['barHeight absent counts as 0', barHeight(points, points[4], 'v'), 1.5],
    ['barHeight top is at least 1', barHeight([{ v: 0.5 }], { v: 0.5 }, 'v'), 50],
    ['barHeight negative is a sliver', barHeight([{ v: -5 }], { v: -5 }, 'v'), 1.5],

    ['barTitle kbps field in local time', barTitle({ at: '2030-01-01T00:05:00Z', in_kbps: 1500 }, 'in_kbps'), '09:05 · 1.5 Mb/s'],
    ['barTitle bytes field', barTitle({ at: '2030-01-01T14:30:00Z', out_bytes: 1048576 }, 'out_bytes'), '23:30 · 1.0 MB'],
    ['barTitle plain number', barTitle({ at: '2030-01-01T00:00:00Z', viewers: 7 }, 'viewers'), '09:00 · 7'],
    ['barTitle without at', barTitle({ viewers: 3 }, 'viewers'), ' · 3'],
    ['barTitle absent kbps value', barTitle({}, 'in_kbps'), ' · 0 kb/s'],
  ];
  for (const [what, got, want] of cases) assert.equal(got, want, what);
});

test('date shows the local date and time', () => {
  const text = date('2030-01-01T00:00:00Z');
  assert.match(text, /2030/);
  assert.match(text, /\b0?9[:.]00/, `${text} is not Tokyo's 09:00`);
});

test('fieldError takes the first message of a field', () => {
  const err = new ApiError(422, {
    message: 'The name field is required.',
    errors: { name: ['The name field is required.', 'second'], slug: 'not a list', url: [] },
  });
  const cases = [
    ['name', 'The name field is required.'],
    ['slug', null],
    ['url', null],
    ['missing', null],
  ];
  for (const [field, want] of cases) assert.equal(fieldError(err, field), want, field);
  assert.equal(fieldError(null, 'name'), null);
  assert.equal(fieldError(new Error('network'), 'name'), null);
});

test('query building', () => {
  const cases = [
    ['no query', '/channel', null, '/channel'],
    ['empty object', '/channel', {}, '/channel'],
    ['only empty values', '/channel', { search: '', group: null, x: undefined }, '/channel'],
    ['empty search left out', '/channel', { page: 1, per_page: 25, search: '' }, '/channel?page=1&per_page=25'],
    ['order kept', '/channel', { search: 'news', page: 2 }, '/channel?search=news&page=2'],
    ['zero and false kept', '/x', { page: 0, enabled: false }, '/x?page=0&enabled=false'],
    ['url holding a question mark', '/x?a=1', { b: 2 }, '/x?a=1&b=2'],
    ['url holding a question mark, nothing added', '/x?a=1', { b: '' }, '/x?a=1'],
    ['values encoded', '/x', { search: 'a&b=c d/é' }, '/x?search=a%26b%3Dc+d%2F%C3%A9'],
    ['keys encoded', '/x', { 'a b': 1 }, '/x?a+b=1'],
  ];
  for (const [what, url, query, want] of cases) assert.equal(withQuery(url, query), want, what);
});

// A loopback API that answers from a table keyed by path, and records what
// it was sent.
async function startApi(t, routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const path = req.url.split('?')[0].replace('/api/admin', '');
      const [status, text, type] = routes[path] || [404, '{"message":"Not found."}'];
      res.writeHead(status, { 'Content-Type': type || 'application/json' });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { base: `http://127.0.0.1:${server.address().port}/api/admin`, seen };
}

// The browser globals the client reads, with a session storage that can be
// made to fail.
function fakeWindow(apiBase, token) {
  const store = new Map();
  const w = {
    STREAM: { apiBase, token, publicUrl: '' },
    reloads: 0,
    storageFails: false,
    sessionStorage: {
      getItem: (k) => { if (w.storageFails) throw new Error('denied'); return store.get(k) ?? null; },
      setItem: (k, v) => { if (w.storageFails) throw new Error('denied'); store.set(k, String(v)); },
    },
    location: { href: '/channels', reload: () => { w.reloads++; } },
  };
  return w;
}

test('api client over loopback', async (t) => {
  const { base, seen } = await startApi(t, {
    '/channel': [200, '{"data":[{"id":1}],"meta":{"total":1}}'],
    '/empty': [204, ''],
    '/invalid': [422, '{"message":"The slug has already been taken.","errors":{"slug":["The slug has already been taken."]}}'],
    '/bare': [500, ''],
    '/proxy': [502, '<html>Bad Gateway</html>', 'text/html'],
    '/list-errors': [422, '{"message":"m","errors":["not","a","map"]}'],
    '/denied': [401, '{"message":"Unauthenticated."}'],
  });
  const w = fakeWindow(base, '7|secret');
  globalThis.window = w;
  t.after(() => { delete globalThis.window; });

  assert.deepEqual(await api('GET', '/channel', null, { page: 1, search: '' }), { data: [{ id: 1 }], meta: { total: 1 } });
  let req = seen.at(-1);
  assert.equal(req.url, '/api/admin/channel?page=1');
  assert.equal(req.headers.authorization, 'Bearer 7|secret');
  assert.equal(req.headers.accept, 'application/json');
  assert.equal(req.body, '');

  assert.equal(await api('DELETE', '/empty'), null, 'an empty answer is null');

  await api('POST', '/channel', { name: 'News', enabled: false });
  req = seen.at(-1);
  assert.equal(req.method, 'POST');
  assert.equal(req.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(req.body), { name: 'News', enabled: false });

  const form = new FormData();
  form.append('image', new Blob(['png']), 'a.png');
  await api('POST', '/channel', form);
  req = seen.at(-1);
  assert.match(req.headers['content-type'], /^multipart\/form-data; boundary=/);
  assert.match(req.body, /filename="a.png"/);

  const failures = [
    // [path, message, status, errors, body]
    ['/invalid', 'The slug has already been taken.', 422, { slug: ['The slug has already been taken.'] }, true],
    ['/bare', 'HTTP 500', 500, {}, false],
    ['/proxy', 'HTTP 502', 502, {}, false],
    ['/list-errors', 'm', 422, {}, true],
    ['/nowhere', 'Not found.', 404, {}, true],
  ];
  for (const [path, message, status, errors, hasBody] of failures) {
    await assert.rejects(api('PUT', path, { a: 1 }), (err) => {
      assert.ok(err instanceof ApiError, path);
      assert.equal(err.message, message, path);
      assert.equal(err.status, status, path);
      assert.deepEqual(err.errors, errors, path);
      assert.equal(err.body !== null, hasBody, path);
      return true;
    });
  }
  assert.equal(fieldError(await api('PUT', '/invalid').catch((e) => e), 'slug'), 'The slug has already been taken.');

  // Without window.STREAM the client falls back to the page-relative base
  // (which node's fetch cannot resolve, naming the address it tried).
  globalThis.window = { location: w.location, sessionStorage: w.sessionStorage };
  await assert.rejects(api('GET', '/channel', null, { page: 2 }), /\/api\/admin\/channel\?page=2/);
  globalThis.window = w;

  // A refused token reloads once; a second refusal within 15 s, on the page
  // the reload brought, goes to the sign-in page instead of reloading again.
  // Each page load runs the script afresh: a new instance of the module.
  let loads = 0;
  const page = async () => (await import(`../../../resources/js/lib/api.js?load=${++loads}`)).api;
  let pageApi = await page();
  const [first, second] = await Promise.all([pageApi('GET', '/denied'), pageApi('GET', '/denied')]);
  assert.deepEqual([first, second], [null, null]);
  assert.equal(w.reloads, 1, 'calls refused together on one page reload it once');
  assert.equal(w.location.href, '/channels', 'and do not also send it to the sign-in page');
  pageApi = await page();
  assert.equal(await pageApi('GET', '/denied'), null);
  assert.equal(w.reloads, 1);
  assert.equal(w.location.href, '/login');

  // A reload older than 15 s no longer counts.
  w.location.href = '/channels';
  w.sessionStorage.setItem('stream.reload', String(Date.now() - 15001));
  pageApi = await page();
  await pageApi('GET', '/denied');
  assert.equal(w.reloads, 2);
  assert.equal(w.location.href, '/channels');

  // Unreadable storage counts as no reload at all, and a failed write does
  // not stop the reload.
  w.storageFails = true;
  pageApi = await page();
  await pageApi('GET', '/denied');
  assert.equal(w.reloads, 3);
});
