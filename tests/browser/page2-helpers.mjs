// Helpers shared by the page tests on top of the harness: a client with its page in one step,
// scripted status replies, request collection, and the home screen in its tallest states.
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, scriptApi, startSandbox, sleep, until } from './harness.mjs';

// One status reply as the client writes it.
export function statusReply(status, extra = {}) {
  return {
    err: '', maskCountryCode: '', maskId: 'auto', maskName: 'Авто', protocol: 'auto',
    reconnectAttempt: 0, status, ...extra,
  };
}

/**
 * Starts a sandboxed client and opens the page in a fresh browser.
 * options: those of startSandbox and openPage, plus
 *   api       handlers for scriptApi (installed before the page loads)
 * Returns { sandbox, browser, page, calls, requests, consoleErrors, close() }.
 */
export async function openClient(options = {}) {
  const sandbox = await startSandbox(options);
  const browser = await launchBrowser();
  let calls = [];
  const open = () => openPage(browser, sandbox.base, {
    ...options,
    beforeLoad: async (page, context) => {
      if (options.api) calls = await scriptApi(page, options.api);
      if (options.beforeLoad) await options.beforeLoad(page, context);
    },
  });
  try {
    let opened;
    try {
      opened = await open();
    } catch (e) {
      // Seen rarely on a heavily loaded machine: the first navigation gets an empty reply.
      // One more try in a fresh context; anything else fails the test.
      if (!/ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/.test(String(e))) throw e;
      for (const ctx of browser.contexts()) await ctx.close();
      opened = await open();
    }
    return {
      sandbox, browser, ...opened, calls,
      async close() { await browser.close(); await sandbox.stop(); },
    };
  } catch (e) {
    await browser.close();
    await sandbox.stop();
    throw e;
  }
}

// The JSON body of a recorded Playwright request.
export const bodyOf = req => JSON.parse(req.postData() || 'null');

// Collects the requests the page sends to `pathname`.
export function collect(page, pathname) {
  const seen = [];
  page.on('request', r => { if (new URL(r.url()).pathname === pathname) seen.push(r); });
  return seen;
}

export function readAppFile(sandbox, name) {
  return JSON.parse(fs.readFileSync(path.join(sandbox.appDir, name), 'utf8'));
}

// The computed colour of the first element matching `selector`.
export const colourOf = (page, selector) =>
  page.evaluate(s => getComputedStyle(document.querySelector(s)).color, selector);

// Every static text node and text attribute of the page, in document order, for comparisons.
export function pageTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.parentNode.nodeName === 'SCRIPT' || n.parentNode.nodeName === 'STYLE') continue;
      out.push(n.nodeValue);
    }
    document.body.querySelectorAll('[placeholder],[title],[aria-label]').forEach(e => {
      for (const a of ['placeholder', 'title', 'aria-label']) if (e.hasAttribute(a)) out.push(a + '=' + e.getAttribute(a));
    });
    return out;
  });
}

export { sleep };

// Waits until the page's state is `word` (30 s: a real connect may take a while on a busy machine).
export const waitState = (page, word, timeout = 30000) => until(page, w => Home.connection.state === w, word, timeout);

// ------------------------------------------------- the home screen in its tallest states
// An IP that changed (the card's change line shows), and the states that make the screen tallest.
export const HOME_IP = {
  loading: false,
  current: { ip: '203.0.113.10', countryCode: 'NL', city: 'Amsterdam', country: 'Netherlands', isp: 'Example Networks B.V.' },
  previous: { ip: '198.51.100.77', countryCode: 'DE', city: 'Frankfurt am Main', country: 'Germany' },
};
const LONG_LOG = 'C:\\Users\\someone\\AppData\\Roaming\\velmo-vpn\\vpn.log';
export const HOME_STATES = {
  disconnected: { status: 'disconnected', err: '' },
  connecting: { status: 'connecting', err: '' },
  connected: { status: 'connected', err: '' },
  reconnecting: { status: 'connecting', err: '', reconnectAttempt: 3 },
  // the longest card: a text of no known kind
  'error-raw': { status: 'error', err: 'engine: ' + 'a long failure text, '.repeat(12) },
  'error-known': { status: 'error', err: 'sing-box exited: exit status 1 | log: ' + LONG_LOG, errorKind: 'engine-refused' },
  // the kill switch holds the internet blocked: the error card and the block card together
  blocked: { status: 'error', err: 'sing-box остановился неожиданно: exit status 9\nЛог: ' + LONG_LOG, errorKind: 'engine-stopped', blocked: true },
};

/**
 * Opens the home screen with replies the test writes: an update on offer (the banner shows), an
 * IP that changed (the change line shows), traffic figures; waits until both have filled in.
 * options.size    the window before load (default 420 × 780)
 * options.update  the update check's answer
 * options.servers a server list to answer with (none: the client's own)
 * Returns { page, context, s }: s.status is the status reply, which setHomeState changes.
 */
export async function openHome(browser, base, lang, options = {}) {
  const size = options.size || [420, 780];
  const s = { status: { ...HOME_STATES.disconnected, maskName: 'Госуслуги', maskCountryCode: 'RU', maskId: 'gosuslugi', protocol: 'hq', reconnectAttempt: 0 } };
  const handlers = {
    '/api/status': () => ({ json: s.status }),
    '/api/ip': req => (req.method() === 'POST' ? { status: 202, body: '' } : { json: HOME_IP }),
    '/api/updates': () => ({ json: options.update || { available: true, version: '3.12', url: '', changes: 'Faster connects and a new server list' } }),
    '/api/traffic': () => ({ json: { uplinkBps: 123456, downlinkBps: 9876543, uplinkTotal: 123456789, downlinkTotal: 9876543210 } }),
    '/api/log': () => ({ body: 'log' }),
  };
  if (options.servers) handlers['/api/servers'] = () => ({ json: options.servers });
  const { page, context } = await openPage(browser, base, {
    lang,
    beforeLoad: async p => {
      await p.setViewportSize({ width: size[0], height: size[1] });
      await scriptApi(p, handlers);
    },
  });
  // the change line keeps its place while empty: shown is visible, not merely laid out
  await until(page, () => getComputedStyle(document.getElementById('updateBanner')).display === 'flex' &&
    getComputedStyle(document.getElementById('ipTransition')).visibility === 'visible');
  return { page, context, s };
}

/**
 * Puts the home screen into one of HOME_STATES and waits until it shows it: the failure's card
 * (with its details open when `openDetails`), the reconnect's caption, the log panel closed, and
 * the look's transitions over.
 */
export async function setHomeState(page, s, name, { openDetails = false } = {}) {
  s.status = { ...s.status, reconnectAttempt: 0, blocked: false, ...HOME_STATES[name] };
  const word = HOME_STATES[name].status;
  await until(page, w => Home.connection.state === w, word);
  if (word === 'error') {
    await until(page, e => store.state.error === e && getComputedStyle(document.getElementById('errorCard')).display === 'block', HOME_STATES[name].err);
    if (openDetails) await page.evaluate(() => document.querySelectorAll('#errorCard details').forEach(d => { d.open = true; }));
  }
  await page.evaluate(() => LogPanel.hideLog());
  if (name === 'reconnecting') await until(page, () => /попытка|attempt/.test(document.getElementById('statusSub').textContent));
  await page.waitForTimeout(150);   // transitions of the look end before rectangles are read
}
