// The English mode leaves no Russian text of the page's own: every state, panel, toast and the
// onboarding are walked in English and every visible text, title, aria-label and placeholder is
// checked for Cyrillic letters. Names the service sends (masks, servers, places) stay as sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './harness.mjs';
import { openClient, sleep, statusReply } from './page2-helpers.mjs';

const CYRILLIC = /[\u0400-\u04FF]/;

// What the client itself words (its log, its raw error text, the diagnostics checks and the
// services' names), left out of the walk: the page shows it as it comes.
const CLIENT_TEXT = '#logContent, .err-raw, .diag-title, .diag-sub, .diag-detail, .svc-item .set-item-title';

// Every visible text node, and every title, aria-label and placeholder of a visible element.
const visibleTexts = page => page.evaluate(clientText => {
  const shown = e => e && e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const p = n.parentElement;
    if (!p || p.nodeName === 'SCRIPT' || p.nodeName === 'STYLE' || !shown(p) || p.closest(clientText)) continue;
    if (n.nodeValue.trim()) out.push(n.nodeValue.trim());
  }
  document.body.querySelectorAll('[placeholder],[title],[aria-label]').forEach(e => {
    if (!shown(e)) return;
    for (const a of ['placeholder', 'title', 'aria-label']) if (e.hasAttribute(a)) out.push(a + '=' + e.getAttribute(a));
  });
  return out;
}, CLIENT_TEXT);

// Every string inside a JSON value.
function stringsOf(v, out = new Set()) {
  if (typeof v === 'string') out.add(v);
  else if (Array.isArray(v)) v.forEach(x => stringsOf(x, out));
  else if (v && typeof v === 'object') Object.values(v).forEach(x => stringsOf(x, out));
  return out;
}

test('English mode: no Cyrillic text of the page\'s own in any state, panel, toast or the onboarding', async () => {
  let status = statusReply('disconnected');
  const toasts = [];
  const c = await openClient({
    onboarded: false,
    api: {
      '/api/status': () => ({ json: status }),
      '/api/updates': () => ({ json: { available: true, version: '9.9.9', changes: '', url: 'https://example.invalid/' } }),
      '/api/link-code': () => ({ status: 502, body: 'no' }),
      // the month as the client names it, and sessions of hours, minutes and seconds
      '/api/stats': () => ({ json: { month: 'Декабрь 2026', monthUpBytes: 1e6, monthDownBytes: 5e7, sessions: [
        { startedAt: '2026-12-15T10:07:00Z', duration: 7500, upBytes: 1e5, downBytes: 2e6 },
        { startedAt: '2026-05-01T23:59:00Z', duration: 300, upBytes: 1e3, downBytes: 2e3 },
        { startedAt: '2026-01-02T00:00:00Z', duration: 42, upBytes: 0, downBytes: 0 }] } }),
      '/api/support': () => ({ json: { ok: true } }),
      '/api/domain-tunnel': req => (req.method() === 'POST' ? { json: { ok: true } } : undefined),
      '/api/settings': req => (req.method() === 'POST' ? { json: { ok: true } } : undefined),
    },
  });
  try {
    const { page } = c;
    // names the service sends, as the client relays them, and the client's own site groups
    const allowed = new Set();
    const found = new Map();   // text -> where first seen
    const check = async where => {
      for (const t of await visibleTexts(page)) {
        const bare = t.replace(/^(placeholder|title|aria-label)=/, '');
        let rest = bare;
        for (const a of [...allowed].sort((x, y) => y.length - x.length)) if (a.length > 1) rest = rest.split(a).join('');
        if (CYRILLIC.test(rest) && !found.has(t)) found.set(t, where);
      }
    };
    await page.exposeFunction('noteToast', t => toasts.push(t));
    await page.evaluate(() => {
      new MutationObserver(() => { const t = document.getElementById('setToast'); if (t && t.textContent) window.noteToast(t.textContent); })
        .observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    for (const p of ['/api/masks', '/api/servers', '/api/ip', '/api/services-check', '/api/domain-tunnel']) {
      const j = await page.evaluate(async u => { try { return await (await Shared.api(u, { cache: 'no-store' })).json(); } catch { return null; } }, p);
      for (const s of stringsOf(j)) allowed.add(s);
    }
    for (const m of await page.evaluate(() => Pickers.MASKS_STATIC.filter(m => m.id !== 'auto').map(m => m.name))) allowed.add(m);

    // switched once the page has painted itself in Russian, as a user would
    await until(page, () => document.getElementById('onboard').classList.contains('show'));
    await sleep(1500);
    await page.evaluate(() => document.getElementById('langBtn').click());   // under the onboarding cards
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    // onboarding, every step
    for (let i = 0; i < 3; i++) {
      await check('onboarding step ' + (i + 1));
      await page.evaluate(() => document.getElementById('obNext').click());
      await sleep(200);
    }

    // home: disconnected, connected, error (a known failure and an unknown one), reconnecting
    await sleep(1500);
    await check('home disconnected');
    status = statusReply('connected');
    await until(page, () => document.getElementById('statusLabel').textContent === 'Connected');
    await sleep(1500);
    await check('home connected');
    status = statusReply('connecting', { reconnectAttempt: 2 });
    await sleep(1500);
    await check('home reconnecting');
    for (const [err, errorKind] of [['start failed: engine gone', 'engine-start-failed'], ['something odd', undefined]]) {
      status = statusReply('error', { err, errorKind });
      await until(page, () => document.getElementById('statusLabel').textContent === 'Error');
      await sleep(1000);
      await check('home error ' + err);
      await page.evaluate(() => document.querySelectorAll('.panel').forEach(p => { p.style.display = 'none'; }));
      status = statusReply('disconnected');
      await until(page, () => document.getElementById('statusLabel').textContent === 'Disconnected');
    }

    // each panel, opened by its own control
    const open = async (id, panel, where) => {
      await page.evaluate(i => document.getElementById(i).click(), id);
      if (panel) await until(page, p => document.getElementById(p).style.display === 'flex', panel);
      await sleep(1500);
      await check(where);
    };
    const closePanels = () => page.evaluate(() => document.querySelectorAll('.panel').forEach(p => { p.style.display = 'none'; }));
    for (const [id, panel] of [['protoChip', 'protoPanel'], ['serverPill', 'serverPanel'], ['maskChip', 'maskPanel'],
      ['statsBtn', 'statsPanel'], ['gearBtn', 'settingsPanel'], ['openDiag', 'diagPanel'], ['openServices', 'servicesPanel'],
      ['openSplit', 'splitPanel'], ['openSupport', 'supportPanel']]) {
      await open(id, panel, panel);
      if (panel === 'statsPanel') {
        const shown = await page.evaluate(() => document.getElementById('statsContent').textContent);
        for (const want of ['December 2026', '2h 5m', '5m 0s', '42s']) assert.ok(shown.includes(want), want + ' in ' + shown);
      }
      if (panel === 'diagPanel') { await open('diagRunBtn', null, 'diagnostics run'); await sleep(3000); await check('diagnostics done'); }
      if (panel === 'servicesPanel') { await sleep(3000); await check('services done'); }
      if (panel === 'splitPanel') { await open('saveSplit', null, 'split saved'); }
      if (panel === 'supportPanel') {
        await page.evaluate(() => { document.getElementById('supportMsg').value = 'test'; });
        await open('sendSupport', null, 'support sent');
      }
      await closePanels();
    }
    // settings: save, update check, link code failure
    await open('gearBtn', 'settingsPanel', 'settings again');
    await open('saveSet', null, 'settings saved');
    await open('checkUpdBtn', null, 'update check');
    await open('linkTgBtn', null, 'link code failure');
    await closePanels();
    await open('verPill', 'updateBanner', 'update banner');
    await page.evaluate(() => LogPanel.showLog());
    await sleep(1500);
    await check('log panel');

    assert.ok(toasts.length >= 3, 'toasts seen: ' + toasts.join(' | '));
    for (const t of toasts) if (CYRILLIC.test(t)) found.set('toast=' + t, 'toast');
    assert.deepEqual([...found].map(([t, w]) => w + ': ' + t), []);
  } finally { await c.close(); }
});
