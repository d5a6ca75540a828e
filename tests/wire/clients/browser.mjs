// Headless Chromium against the service, for the wire tests: the system's
// browser driven by playwright-core, first on the home page, then on a URL
// whose path the browser sends as it is ("//" is not one of the things a URL
// parser cleans up, unlike "." and ".." segments) but the service redirects.
//
//   node browser.mjs CHROMIUM_PATH BASE_URL
//
// Prints one JSON array on standard output, one entry per page, with what the
// page showed and the redirects that led to it; the Python test makes the
// assertions. Each run uses a fresh profile, removed afterwards, and every
// step has a deadline.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const STEP_TIMEOUT_MS = 10000;

const [executablePath, base] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'homepage-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    timeout: 30000,
    args: [
      '--no-sandbox', // the tests run as root
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--no-proxy-server',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const results = [];
  for (const path of ['/', '/x//y']) {
    const requested = base + path;
    const response = await page.goto(requested, { waitUntil: 'load', timeout: STEP_TIMEOUT_MS });
    const redirects = [];
    for (let from = response.request().redirectedFrom(); from; from = from.redirectedFrom()) {
      const hop = await from.response();
      redirects.unshift({ url: from.url(), status: hop.status(), location: hop.headers().location });
    }
    results.push({
      requested,
      finalUrl: page.url(),
      status: response.status(),
      contentType: response.headers()['content-type'],
      text: await page.innerText('body'),
      redirects,
    });
  }
  console.log(JSON.stringify(results));
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
}
