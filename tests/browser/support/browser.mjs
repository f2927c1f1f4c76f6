// Launching Debian's chromium through playwright-core, and pages that keep
// every script error so a test fails on any of them.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

import { chromiumPath } from './env.mjs';
import { installFakes } from './page_fakes.mjs';

const LAUNCH_ARGS = [
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: LAUNCH_ARGS });
}

// The browser answers a scripted 4xx/5xx with a console line of its own;
// those are the test's doing, not the page's.
function isNetworkNoise(text) {
  return text.startsWith('Failed to load resource');
}

// A fresh context and page. `fakes` replaces the browser objects the page
// would otherwise take from the machine (event stream, speech, microphone);
// `storage` seeds the origin's local storage before any page script runs;
// `timezoneId` is the page's zone (UTC unless a test needs another).
export async function openPage(browser, { viewport, fakes, storage, clockTime, timezoneId } = {}) {
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1440, height: 900 },
    locale: 'zh-CN',
    timezoneId: timezoneId ?? 'UTC',
    serviceWorkers: 'block',
  });
  // Nothing leaves loopback, whatever a page asks for.
  const errors = [];
  await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/]).*/, (route) => {
    errors.push(`request off loopback: ${route.request().url()}`);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !isNetworkNoise(msg.text())) errors.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
  if (clockTime !== null) await page.clock.install({ time: clockTime ?? new Date('2026-03-04T09:00:00Z') });
  if (fakes !== false) await page.addInitScript(installFakes, { ...(fakes ?? {}), storage: storage ?? {} });
  return {
    context,
    page,
    errors,
    assertNoErrors() {
      assert.deepEqual(errors, [], 'the page reported errors');
    },
    async close() {
      await context.close();
    },
  };
}
