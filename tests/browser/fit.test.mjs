// The way out is always on screen: in every state of the home screen, with the update banner, the
// IP change line and an error's details open, the state's main action (the power button; in the
// blocked state also "Отключить VPN"; with an error its Retry) lies fully inside the window and
// nothing covers it, at the window's own sizes and down to 360 × 600, in both languages.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, scriptApi, screenshot, until, useSandboxAndBrowser } from './harness.mjs';

const shared = useSandboxAndBrowser();

const IP = {
  loading: false,
  current: { ip: '203.0.113.10', countryCode: 'NL', city: 'Amsterdam', country: 'Netherlands', isp: 'Example Networks B.V.' },
  previous: { ip: '198.51.100.77', countryCode: 'DE', city: 'Frankfurt am Main', country: 'Germany' },
};
const LONG_LOG = 'C:\\Users\\someone\\AppData\\Roaming\\velmo-vpn\\vpn.log';
const STATES = {
  disconnected: { status: 'disconnected', err: '' },
  connecting: { status: 'connecting', err: '' },
  connected: { status: 'connected', err: '' },
  reconnecting: { status: 'connecting', err: '', reconnectAttempt: 3 },
  'error-raw': { status: 'error', err: 'engine: ' + 'a long failure text, '.repeat(12) },
  'error-known': { status: 'error', err: 'sing-box exited: exit status 1 | log: ' + LONG_LOG },
  blocked: { status: 'error', err: 'sing-box остановился неожиданно: exit status 9\nЛог: ' + LONG_LOG, blocked: true },
};
const SIZES = [[420, 780], [404, 741], [360, 640], [360, 600]];

async function openHome(lang) {
  const s = { status: { ...STATES.disconnected, maskName: 'Госуслуги', maskCountryCode: 'RU', maskId: 'gosuslugi', protocol: 'hq', reconnectAttempt: 0 } };
  const { page, context } = await openPage(shared.browser, shared.sandbox.base, {
    lang,
    beforeLoad: async p => {
      await scriptApi(p, {
        '/api/status': () => ({ json: s.status }),
        '/api/ip': req => (req.method() === 'POST' ? { status: 202, body: '' } : { json: IP }),
        '/api/updates': () => ({ json: { available: true, version: '3.12.0-beta.7', url: '', changes: 'Faster connects, a new server list and fixes for the kill switch' } }),
        '/api/traffic': () => ({ json: { uplinkBps: 123456, downlinkBps: 9876543, uplinkTotal: 123456789, downlinkTotal: 9876543210 } }),
        '/api/log': () => ({ body: 'log' }),
      });
    },
  });
  await until(page, () => getComputedStyle(document.getElementById('updateBanner')).display === 'flex' &&
    getComputedStyle(document.getElementById('ipTransition')).display === 'flex');
  return { page, context, s };
}

async function setState(page, s, name) {
  s.status = { ...s.status, reconnectAttempt: 0, blocked: false, ...STATES[name] };
  const word = STATES[name].status;
  await until(page, w => connection.state === w, word);
  if (word === 'error') {
    await until(page, e => connection.lastErr === e && getComputedStyle(document.getElementById('errorCard')).display === 'block', STATES[name].err);
    // the error's details open, where the card has them
    await page.evaluate(() => document.querySelectorAll('#errorCard details').forEach(d => { d.open = true; }));
  }
  await page.evaluate(() => { if (typeof hideLog === 'function') hideLog(); });
  if (name === 'reconnecting') await until(page, () => /попытка|attempt/.test(document.getElementById('statusSub').textContent));
}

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
      const { page, context, s } = await openHome(lang);
      const failures = [];
      for (const name of Object.keys(STATES)) {
        await setState(page, s, name);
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
