// Node's fetch against the service, for the wire tests: the greeting, a
// non-canonical path followed through its redirect, and the same path with
// redirects left to the caller, so the redirect itself can be inspected.
//
//   node fetch.mjs BASE_URL
//
// Prints one JSON object on standard output with what fetch saw; the Python
// test makes the assertions. Every fetch is aborted after its deadline.

const REQUEST_TIMEOUT_MS = 5000;

const base = process.argv[2];

async function get(path, redirect) {
  const res = await fetch(new URL(path, base), {
    redirect,
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  return {
    url: res.url,
    redirected: res.redirected,
    status: res.status,
    statusText: res.statusText,
    headers: Object.fromEntries(res.headers),
    body: await res.text(),
  };
}

console.log(JSON.stringify({
  greeting: await get('/', 'follow'),
  followed: await get('/x//y', 'follow'),
  manual: await get('/x//y?q=1', 'manual'),
}));
