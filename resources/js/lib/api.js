// The admin API client of the panel. Every call carries the session's panel
// token (window.STREAM, written by the layout) as a bearer token.
import { withQuery } from './format.js';

const RELOAD_KEY = 'stream.reload';
const RELOAD_GUARD_MS = 15000;

// What a failed call throws: the answer's message and field errors.
export class ApiError extends Error {
  constructor(status, body) {
    const message = body && typeof body.message === 'string' && body.message !== ''
      ? body.message
      : `HTTP ${status}`;
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body ?? null;
    const errors = body && body.errors;
    this.errors = errors && typeof errors === 'object' && !Array.isArray(errors) ? errors : {};
  }
}

function settings() {
  const s = (typeof window !== 'undefined' && window.STREAM) || {};
  return { apiBase: s.apiBase || '/api/admin', token: s.token || '' };
}

function lastReload() {
  try {
    const n = Number(window.sessionStorage.getItem(RELOAD_KEY));
    return Number.isFinite(n) ? n : 0;
  } catch {
    return 0;
  }
}

// A refused token: reload once so that the server renders the page with a
// fresh token (or sends a signed-out browser to the sign-in page); when the
// last such reload was less than 15 s ago the fresh token was refused too,
// so stop reloading and go to the sign-in page. A page sends several calls at
// once, so only the first 401 of a page decides: the others arrive while the
// page is already leaving and would otherwise turn the reload into a trip to
// the sign-in page.
let leaving = false;
function unauthorised() {
  if (leaving) return;
  leaving = true;
  const now = Date.now();
  if (now - lastReload() > RELOAD_GUARD_MS) {
    try {
      window.sessionStorage.setItem(RELOAD_KEY, String(now));
    } catch {
      // Without storage the next 401 reloads again; nothing better to do.
    }
    window.location.reload();
  } else {
    window.location.href = '/login';
  }
}

// Calls the admin API: `path` is below the API base, `query` an object of
// parameters (null, absent and empty values left out). Answers the parsed
// JSON body, null for an empty one or after a 401; throws ApiError for any
// other status outside 2xx.
export async function api(method, path, body = null, query = null) {
  const { apiBase, token } = settings();
  const url = withQuery(apiBase + path, query);
  const multipart = typeof FormData !== 'undefined' && body instanceof FormData;
  const headers = { Accept: 'application/json' };
  if (token !== '') headers.Authorization = `Bearer ${token}`;
  if (!multipart) headers['Content-Type'] = 'application/json';
  const init = { method, headers };
  if (body !== null && body !== undefined) init.body = multipart ? body : JSON.stringify(body);

  const res = await fetch(url, init);
  if (res.status === 401) {
    unauthorised();
    return null;
  }
  const text = await res.text();
  if (!res.ok) {
    let parsed = null;
    try {
      parsed = text === '' ? null : JSON.parse(text);
    } catch {
      // An error page that is not JSON (a proxy's, say): the status says it.
    }
    throw new ApiError(res.status, parsed);
  }
  return text === '' ? null : JSON.parse(text);
}
