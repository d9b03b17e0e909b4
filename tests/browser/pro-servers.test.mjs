// Servers of the service's Pro tier ("tier": "pro" in the server list) on an account whose plan
// does not include them (the subscription's "tier" is "free" or "expired", or Pro no longer
// active): each carries a PRO mark, its caption says "Pro only", and a note above the list says
// what choosing one does. Choosing one still works (stored like any other) and says so once
// more; the automatic choice keeps to the servers the plan includes. With an active Pro plan, or
// a plan that cannot be read, nothing is marked. Both languages, at the window's own size and at
// 360 × 640.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, scriptApi, screenshot, until, useSandboxAndBrowser, waitFor } from './harness.mjs';
import { bodyOf, collect } from './page2-helpers.mjs';

const shared = useSandboxAndBrowser();

const SERVERS = [
  { id: 'nl-1', country: 'Netherlands', countryCode: 'NL', city: 'Amsterdam', host: '10.0.0.1', isRecommended: true, tier: 'free' },
  { id: 'de-1', country: 'Germany', countryCode: 'DE', city: 'Frankfurt', host: '10.0.0.2', isRecommended: false, tier: 'pro' },
  { id: 'fi-1', country: 'Finland', countryCode: 'FI', city: 'Helsinki', host: '10.0.0.3', isRecommended: false, tier: 'pro' },
];
// the Pro servers answer fastest, so that the automatic choice would take one if it could
const PINGS = { '10.0.0.1': 80, '10.0.0.2': 20, '10.0.0.3': 30 };

const PLANS = {
  free: { tier: 'free', isActive: true, linked: false },
  expired: { tier: 'expired', isActive: false, expiresAt: '2026-11-01T00:00:00Z', days: 0 },
  lapsed: { tier: 'pro', isActive: false, expiresAt: '2026-11-01T00:00:00Z', days: 0 },
  pro: { tier: 'pro', isActive: true, expiresAt: '2030-01-01T00:00:00Z', days: 30, devices: { used: 1, limit: 5 } },
  // the client's own stand-in when the service cannot be reached: says nothing about the plan
  unknown: { expiresAt: null, isActive: true, tier: 'free', trialEndsAt: null },
};
const MARKED = { free: true, expired: true, lapsed: true, pro: false, unknown: false };

const L = {
  ru: { only: 'только Pro', note: /^Серверы с меткой PRO работают только по подписке Pro\. Выбрать такой сервер можно, но без Pro трафик через него не пойдёт\./,
    picked: 'Это сервер Pro: без подписки Pro трафик через него не пойдёт.' },
  en: { only: 'Pro only', note: /^Servers marked PRO work with a Pro subscription only\. You can choose one, but without Pro no traffic goes through it\./,
    picked: 'This is a Pro server: without a Pro subscription no traffic goes through it.' },
};

async function openList(lang, plan, size = [420, 780]) {
  const { page, context } = await openPage(shared.browser, shared.sandbox.base, {
    lang,
    beforeLoad: async p => {
      await p.setViewportSize({ width: size[0], height: size[1] });
      await scriptApi(p, {
        '/api/servers': () => ({ json: SERVERS }),
        '/api/subscription': () => ({ json: PLANS[plan] }),
        '/api/server-ping': req => ({ json: { ms: PINGS[new URL(req.url()).searchParams.get('host')] ?? -1 } }),
      });
    },
  });
  await until(page, () => document.getElementById('serverLabel').textContent.includes('Amsterdam'));
  await page.click('#serverPill');
  await until(page, () => document.querySelectorAll('#serverList .srv-opt').length === 4 &&
    [...document.querySelectorAll('#serverList .srv-opt .set-item-desc')].filter(d => / ms/.test(d.textContent)).length >= 3);
  await page.waitForTimeout(300);   // the plan's answer is in
  return { page, context };
}

const listRows = page => page.$$eval('#serverList .srv-opt', rs => rs.map(r => ({
  id: r.getAttribute('data-id'), mark: !!r.querySelector('.srv-pro'), desc: r.querySelector('.set-item-desc').textContent,
})));
const noteText = page => page.evaluate(() => { const n = document.querySelector('#serverList .srv-pro-note'); return n ? n.textContent : null; });

describe('Pro servers on a plan without them', () => {
  for (const lang of ['ru', 'en']) {
    for (const plan of Object.keys(PLANS)) {
      test(`${plan} plan (${lang}): ${MARKED[plan] ? 'marked, with the note' : 'nothing marked'}`, async () => {
        const { page, context } = await openList(lang, plan);
        const rows = await listRows(page);
        for (const r of rows) {
          const server = SERVERS.find(s => s.id === r.id);
          const pro = !!server && server.tier === 'pro';
          assert.equal(r.mark, pro && MARKED[plan], `${r.id}: mark`);
          if (pro) assert.ok(r.desc.endsWith(MARKED[plan] ? ' · ' + L[lang].only : ' · Pro'), `${r.id}: ${r.desc}`);
        }
        const note = await noteText(page);
        if (MARKED[plan]) assert.match(note, L[lang].note);
        else assert.equal(note, null);
        if (plan === 'free' || plan === 'pro') await screenshot(page, `pro-servers-${plan}-${lang}-420x780`);
        await context.close();
      });
    }

    test(`free plan (${lang}): a Pro server is chosen and stored, and the page says what that does; "Авто" keeps to free servers`, async () => {
      const { page, context } = await openList(lang, 'free');
      const posts = collect(page, '/api/server');
      await page.click('#serverList .srv-opt[data-id="de-1"]');
      await until(page, () => document.getElementById('setToast').classList.contains('show'));
      assert.equal(await page.evaluate(() => document.getElementById('setToast').textContent), L[lang].picked);
      await until(page, () => document.getElementById('serverLabel').textContent.startsWith('Frankfurt'));
      await page.waitForTimeout(400);   // the message has faded in
      await screenshot(page, `pro-servers-picked-${lang}`);
      assert.deepEqual(bodyOf(posts[0]), { id: 'de-1', host: '10.0.0.2' });

      await page.click('#serverPill');
      await until(page, () => document.querySelectorAll('#serverList .srv-opt').length === 4);
      await page.waitForTimeout(300);
      await page.click('#serverList .srv-opt[data-id="auto"]');
      await waitFor('the automatic choice to be sent', () => posts.length >= 2);
      await until(page, () => document.getElementById('serverPanel').style.display === 'none');
      assert.deepEqual(bodyOf(posts[1]), { id: 'auto', host: '10.0.0.1' }, 'the fastest server the plan includes');
      await context.close();
    });
  }

  test('at 360 × 640 the marks and the note fit the list', async () => {
    for (const lang of ['ru', 'en']) {
      const { page, context } = await openList(lang, 'free', [360, 640]);
      const out = await page.evaluate(() => {
        const list = document.getElementById('serverList').getBoundingClientRect();
        return [...document.querySelectorAll('#serverList .srv-pro, #serverList .srv-pro-note, #serverList .proto-check')].map(e => {
          const r = e.getBoundingClientRect();
          return r.left >= list.left - 0.5 && r.right <= list.right + 0.5;
        });
      });
      assert.ok(out.length >= 3 && out.every(Boolean), JSON.stringify(out));
      await screenshot(page, `pro-servers-free-${lang}-360x640`);
      await context.close();
    }
  });
});
