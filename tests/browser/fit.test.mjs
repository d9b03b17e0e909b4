// The way out is always on screen: in every state of the home screen, with the update banner, the
// IP change line and an error's details open, the state's main action (the power button; in the
// blocked state also "Отключить VPN"; with an error its Retry) lies fully inside the window and
// nothing covers it, at the window's own sizes and down to 360 × 600, in both languages.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, useSandboxAndBrowser } from './harness.mjs';
import { HOME_STATES, openHome, setHomeState } from './page2-helpers.mjs';

const shared = useSandboxAndBrowser();

const SIZES = [[420, 780], [404, 741], [360, 640], [360, 600]];
// a long version and long release notes
const UPDATE = { available: true, version: '3.12.0-beta.7', url: '', changes: 'Faster connects, a new server list and fixes for the kill switch' };

// The main actions of the state shown, each with whether it is wholly inside the window and on top.
const mainActions = page => page.evaluate(() => {
  const ids = ['powerWrap'];
  if (getComputedStyle(document.getElementById('blockCard')).display !== 'none') ids.push('blockDisconnect');
  const retry = document.querySelector('#errorCard .err-retry');
  if (retry && retry.getClientRects().length) ids.push('errRetry');
  return ids.map(id => {
    const e = id === 'errRetry' ? retry : document.getElementById(id);
    const r = e.getBoundingClientRect();
    const inside = r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5 && r.height > 0;
    // the centre and four points towards the edges (the power button is round)
    const cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    const corners = [[cx, cy], [cx - r.width * 0.3, cy], [cx + r.width * 0.3, cy], [cx, cy - r.height * 0.3], [cx, cy + r.height * 0.3]];
    const onTop = inside && corners.every(([x, y]) => { const hit = document.elementFromPoint(x, y); return !!hit && (e === hit || e.contains(hit)); });
    return { id, inside, onTop, top: Math.round(r.top), bottom: Math.round(r.bottom), height: innerHeight };
  });
});

describe('the main action of every state stays in the window', () => {
  for (const lang of ['ru', 'en']) {
    test(`from 360 × 600 up, with the banner, the IP change line and the details open (${lang})`, async () => {
      const { page, context, s } = await openHome(shared.browser, shared.sandbox.base, lang, { update: UPDATE });
      const failures = [];
      for (const name of Object.keys(HOME_STATES)) {
        await setHomeState(page, s, name, { openDetails: true });
        for (const size of SIZES) {
          await page.setViewportSize({ width: size[0], height: size[1] });
          await page.waitForTimeout(120);   // longer than the look's transitions of size
          for (const a of await mainActions(page)) {
            if (!a.inside || !a.onTop) failures.push(`${lang} ${name} ${size.join('×')}: ${JSON.stringify(a)}`);
          }
          if (['blocked', 'error-known', 'connected'].includes(name) && (size[1] === 600 || size[1] === 780 || size[1] === 640)) {
            await screenshot(page, `fit-${lang}-${name}-${size.join('x')}`);
          }
        }
        await page.setViewportSize({ width: 420, height: 780 });
      }
      assert.deepEqual(failures, []);
      await context.close();
    });
  }
});
