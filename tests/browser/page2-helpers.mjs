// Helpers for the tests of the pickers, the settings panel, the tools panels and the language
// switch, on top of the shared harness.
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, scriptApi, startSandbox, sleep } from './harness.mjs';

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
