// The app window's smallest size, in the window the client itself starts: Debian's Chromium in
// app mode with the client's own arguments (a wrapper adds only what a headless run as root
// needs, a screen larger than the window, and a debugging port to reach the window through).
// Chromium's command line offers no minimum size; the page sets the window back to a 320 × 568
// view when the user makes it smaller, and leaves any size at or above that alone.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { paths, startSandbox, sleep, waitFor } from './harness.mjs';

const DEBUG_PORT = 9335;
const skip = fs.existsSync(paths.chromium) ? false : 'Chromium is not installed';

let sandbox;
let browser;
let page;
let cdp;
let windowId;
let bin;

before(async () => {
  if (skip) return;
  const parent = process.env.VELMO_SANDBOX_PARENT || '/tmp';
  bin = fs.mkdtempSync(path.join(parent, 'velmo-page-browser-'));
  const wrapper = path.join(bin, 'headless-chromium');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${paths.chromium} --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage` +
    ` '--screen-info={0,0 1600x1200}' --remote-debugging-port=${DEBUG_PORT} "$@"\n`, { mode: 0o755 });
  sandbox = await startSandbox({ settings: { startMinimized: false }, env: { VELMO_BROWSER: wrapper } });
  browser = await waitFor('the app window\'s debugging port', async () => {
    try { return await chromium.connectOverCDP('http://127.0.0.1:' + DEBUG_PORT); } catch { return null; }
  }, 30000, 200);
  page = await waitFor('the page in the app window', () => browser.contexts().flatMap(c => c.pages())
    .find(p => p.url().startsWith(sandbox.base + '/?app=1')), 30000, 100);
  await page.waitForFunction(() => typeof AppWindow === 'object' && document.readyState === 'complete');
  cdp = await page.context().newCDPSession(page);
  ({ windowId } = await cdp.send('Browser.getWindowForTarget'));
});
after(async () => {
  // the client ends the window it started when it quits
  if (sandbox) await sandbox.api('/api/quit', { method: 'POST' }).catch(() => {});
  await browser?.close().catch(() => {});
  await sandbox?.stop();
  if (bin) fs.rmSync(bin, { recursive: true, force: true });
});

const sizes = () => page.evaluate(() => ({ outerWidth, outerHeight, innerWidth, innerHeight }));
// What the user does by dragging the window's edge.
const dragTo = (width, height) => cdp.send('Browser.setWindowBounds', { windowId, bounds: { width, height } });

describe('the app window in Chromium', { skip }, () => {
  test('opens at the standard 420 × 780', async () => {
    const s = await sizes();
    assert.equal(s.outerWidth, 420);
    assert.equal(s.outerHeight, 780);
  });

  test('made smaller than a 320 × 568 view, it grows back to that', async () => {
    for (const [w, h] of [[250, 300], [300, 700], [400, 500]]) {
      await dragTo(w, h);
      const s = await waitFor(`the window back at its smallest size after ${w}×${h}`, async () => {
        const now = await sizes();
        return now.innerWidth >= 320 && now.innerHeight >= 568 ? now : null;
      }, 10000, 50);
      // no larger than needed, in the direction that was too small only
      assert.equal(s.innerWidth, Math.max(320, w - (s.outerWidth - s.innerWidth)), JSON.stringify(s));
      assert.equal(s.innerHeight, Math.max(568, h - (s.outerHeight - s.innerHeight)), JSON.stringify(s));
    }
  });

  test('a size at or above the smallest is left alone', async () => {
    await dragTo(420, 780);
    await waitFor('the standard size', async () => (await sizes()).outerHeight === 780, 10000, 50);
    const frame = await sizes();
    const w = 320 + frame.outerWidth - frame.innerWidth, h = 568 + frame.outerHeight - frame.innerHeight;
    for (const [ww, hh] of [[w, h], [360, 700], [900, 1000]]) {
      await dragTo(ww, hh);
      await sleep(600);   // longer than the page waits for the resizing to stop
      const s = await sizes();
      assert.equal(s.outerWidth, ww);
      assert.equal(s.outerHeight, hh);
    }
  });
});
