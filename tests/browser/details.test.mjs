// The page's smaller details, each in both languages at the window's own size (and at 360 × 640
// where it is about fit): the link-code box apart from its button; toasts over the bottom band,
// never over a row's text, and a reconnect advised only while connected; the diagnostics panel
// before its first run; units and durations in the page's language; the power button first in
// the tab order and focus rings that cards do not clip; the background kept off the power
// button; вы throughout and no onboarding line twice; the server list by latency with silent
// servers marked; "Авто" naming its server; the kill switch's text; nothing under the banner or
// the IP card moving when they fill in after load.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, scriptApi, screenshot, until, useSandboxAndBrowser } from './harness.mjs';
import { pageTexts, statusReply } from './page2-helpers.mjs';

const shared = useSandboxAndBrowser();
const LANGS = ['ru', 'en'];
const SIZES = [[420, 780], [360, 640]];

async function open(lang, { size = SIZES[0], api = {}, onboarded } = {}) {
  return openPage(shared.browser, shared.sandbox.base, {
    lang, onboarded,
    beforeLoad: async p => {
      await p.setViewportSize({ width: size[0], height: size[1] });
      if (Object.keys(api).length) await scriptApi(p, api);
    },
  });
}
const shot = async (page, name) => { await page.waitForTimeout(350); await screenshot(page, name); };

describe('link code', () => {
  for (const lang of LANGS) {
    test(`the code box keeps a gap to its button (${lang})`, async () => {
      const { page, context } = await open(lang);
      await page.click('#gearBtn');
      await until(page, () => getComputedStyle(document.getElementById('linkTgBtn')).display !== 'none' &&
        document.getElementById('subTier').textContent !== 'Загрузка…');
      await page.click('#linkTgBtn');
      await until(page, () => document.getElementById('linkModal').classList.contains('show'));
      const gap = await page.evaluate(() => document.getElementById('linkCopyBtn').getBoundingClientRect().top -
        document.getElementById('linkCode').getBoundingClientRect().bottom);
      assert.ok(gap >= 8, 'gap ' + gap);
      await shot(page, `details-link-code-${lang}`);
      await context.close();
    });
  }
});

describe('toasts', () => {
  // a toast's box against the text of every row under it
  const overRows = page => page.evaluate(() => {
    const t = document.getElementById('setToast').getBoundingClientRect();
    const hits = [];
    for (const e of document.querySelectorAll('.set-item-title, .set-item-desc, .set-section, .diag-title, .mask-name')) {
      if (!e.getClientRects().length) continue;
      const r = e.getBoundingClientRect();
      const panel = e.closest('.panel');
      if (panel && panel.style.display !== 'flex') continue;
      const view = (e.closest('.panel-scroll') || document.body).getBoundingClientRect();
      if (r.bottom <= view.top || r.top >= view.bottom) continue;   // scrolled out of view
      if (r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top) hits.push(e.textContent.trim().slice(0, 30));
    }
    return hits;
  });
  for (const lang of LANGS) {
    for (const size of SIZES) {
      test(`a saved switch's toast covers no row text (${lang}, ${size.join('×')})`, async () => {
        const { page, context } = await open(lang, { size });
        await page.click('#gearBtn');
        await until(page, () => !document.getElementById('autoConnect').disabled && document.getElementById('subTier').textContent !== 'Загрузка…');
        for (const scroll of [0, 10000]) {
          await page.evaluate(y => { document.getElementById('setBody').scrollTop = y; }, scroll);
          await page.click('label:has(#closeToTray)', { force: true }).catch(() => page.evaluate(() => document.getElementById('closeToTray').click()));
          await until(page, () => document.getElementById('setToast').classList.contains('show'));
          await page.waitForTimeout(350);
          assert.deepEqual(await overRows(page), [], `scrolled to ${scroll}`);
        }
        await screenshot(page, `details-toast-settings-${lang}-${size.join('x')}`);
        await context.close();
      });
    }
    const AFTER_SAVE = {
      disconnected: { ru: 'Сохранено — подействует при следующем подключении', en: 'Saved — applies from the next connection' },
      connected: { ru: 'Сохранено — переподключите VPN', en: 'Saved — reconnect the VPN' },
    };
    for (const [state, want] of Object.entries(AFTER_SAVE)) {
      test(`the ad blocker's toast advises a reconnect only while connected (${lang}, ${state})`, async () => {
        const { page, context } = await open(lang, { api: { '/api/status': () => ({ json: statusReply(state) }) } });
        await until(page, s => Home.connection.state === s, state);
        await page.click('#gearBtn');
        await until(page, () => !document.getElementById('adBlocker').disabled);
        await page.evaluate(() => document.getElementById('adBlocker').click());
        await until(page, w => document.getElementById('setToast').textContent === w, want[lang]);
        await page.evaluate(() => document.getElementById('adBlocker').click());   // back as it was
        await context.close();
      });
    }
  }
});

describe('diagnostics before the first run', () => {
  const INTRO = { ru: /^Проверка ещё не запускалась\. Она проверит/, en: /^No check has run yet\. It tests/ };
  for (const lang of LANGS) {
    test(`the panel says what a run does and offers to start one (${lang})`, async () => {
      let posts = 0;
      const { page, context } = await open(lang, {
        api: { '/api/diagnostics': req => (req.method() === 'POST' ? (posts++, { status: 202, body: '' }) : { json: { checks: [], running: false } }) },
      });
      await page.click('#gearBtn');
      await page.click('#openDiag');
      await until(page, () => !!document.querySelector('#diagList .diag-intro'));
      assert.match(await page.evaluate(() => document.querySelector('#diagList .diag-intro-text').textContent), INTRO[lang]);
      await shot(page, `details-diagnostics-first-${lang}`);
      await page.click('#diagList .diag-intro-run');
      await until(page, () => true);
      for (let i = 0; i < 40 && posts === 0; i++) await page.waitForTimeout(25);
      assert.equal(posts, 1);
      await context.close();
    });
  }
});

describe('words and units', () => {
  const DUR = { ru: ['46\u00a0с', '5\u00a0мин 46\u00a0с', '1\u00a0ч 5\u00a0мин'], en: ['46s', '5m 46s', '1h 5m'] };
  const KILL = {
    ru: 'При обрыве VPN интернет блокируется, пока вы не подключитесь снова или не отключите VPN, — трафик не утекает.',
    en: 'If the VPN drops, the internet stays blocked until you connect again or disconnect the VPN, so no traffic leaks.',
  };
  for (const lang of LANGS) {
    test(`durations, and the kill switch's text says what happens (${lang})`, async () => {
      const { page, context } = await open(lang);
      assert.deepEqual(await page.evaluate(() => [46, 346, 3900].map(Panels.fmtDur)), DUR[lang]);
      const kill = await page.evaluate(() => document.getElementById('killSwitch').closest('.set-item').querySelector('.set-item-desc').textContent);
      assert.equal(kill, KILL[lang]);
      await context.close();
    });
  }

  test('the Russian texts say вы, never ты; no onboarding line says what another one does', async () => {
    const { page, context } = await open('ru', { onboarded: false });
    await until(page, () => document.getElementById('onboard').classList.contains('show'));
    const steps = [];
    for (let i = 0; i < 3; i++) {
      steps.push(await page.evaluate(() => document.getElementById('obSub').textContent));
      if (i === 0) await shot(page, 'details-onboarding-ru-1');
      await page.click('#obNext');
    }
    const all = [...await pageTexts(page), ...steps, ...await page.evaluate(() => [...Lang.EN.keys()])];
    const informal = all.filter(t => /(^|[^а-яё])(ты|твой|твоя|твоё|твои|тебя|тебе|отправь|нажми|выбери|привяжи|открой)([^а-яё]|$)/i.test(t));
    assert.deepEqual(informal, []);
    // no sentence of one step is repeated by another
    const sentences = steps.map(s => s.split(/[.:!]\s*/).map(x => x.trim().toLowerCase()).filter(Boolean));
    for (let i = 0; i < sentences.length; i++) {
      for (let j = i + 1; j < sentences.length; j++) {
        for (const x of sentences[i]) assert.ok(!sentences[j].some(y => y.includes(x) || x.includes(y)), `steps ${i + 1} and ${j + 1}: "${x}"`);
      }
    }
    await context.close();
  });
});

describe('keyboard and focus', () => {
  for (const lang of LANGS) {
    test(`the power button is the first Tab stop; focus rings in cards are not clipped (${lang})`, async () => {
      const { page, context } = await open(lang);
      await until(page, () => typeof Home === 'object');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'powerWrap');
      await page.click('#gearBtn');
      await until(page, () => document.getElementById('settingsPanel').style.display === 'flex');
      const clipped = [];
      let checked = 0;
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Tab');
        const r = await page.evaluate(() => {
          const a = document.activeElement;
          const item = a && a.closest('.set-item');
          const card = item && item.closest('.set-card');
          if (!card) return null;
          const s = getComputedStyle(item);
          const ring = (parseFloat(s.outlineOffset) || 0) + (parseFloat(s.outlineWidth) || 0);
          const ir = item.getBoundingClientRect(), cr = card.getBoundingClientRect();
          return { id: a.id || item.textContent.trim().slice(0, 20), style: s.outlineStyle,
            inside: ir.left - ring >= cr.left - 0.5 && ir.right + ring <= cr.right + 0.5 && ir.top - ring >= cr.top - 0.5 && ir.bottom + ring <= cr.bottom + 0.5 };
        });
        if (!r) continue;
        checked++;
        if (r.style === 'none' || !r.inside) clipped.push(r);
        if (checked === 3) await screenshot(page, `details-focus-ring-${lang}`);
      }
      assert.ok(checked >= 8, 'rows reached by Tab: ' + checked);
      assert.deepEqual(clipped, []);
      await context.close();
    });
  }
});

test('the background draws nothing over the power button, under the pointer too', async () => {
  const { page, context } = await open('ru');
  await until(page, () => Background.anim.particles && Background.anim.particles.length > 0);
  const c = await page.evaluate(() => {
    const r = document.getElementById('powerWrap').getBoundingClientRect();
    const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    // still particles across the button and a pair well away from it: lines wherever it may draw
    Background.anim.particles = [[x - 40, y], [x + 40, y], [x, y - 40], [x, y + 40], [20, 20], [60, 20]]
      .map(([px, py]) => ({ x: px, y: py, vx: 0, vy: 0, r: 1.2 }));
    Background.CFG.maxSpeed = 0;
    return { x, y, r: r.width / 2 };
  });
  await page.mouse.move(c.x, c.y);
  await page.waitForTimeout(300);
  const alpha = await page.evaluate(({ x, y, r }) => {
    const canvas = document.getElementById('canvas');
    const ctx = canvas.getContext('2d');
    const inside = ctx.getImageData(Math.round(x - r * 0.7), Math.round(y - r * 0.7), Math.round(r * 1.4), Math.round(r * 1.4)).data;
    const away = ctx.getImageData(15, 15, 50, 10).data;
    const sum = d => { let s = 0; for (let i = 3; i < d.length; i += 4) s += d[i]; return s; };
    return { inside: sum(inside), away: sum(away) };
  }, c);
  assert.equal(alpha.inside, 0);
  assert.ok(alpha.away > 0, 'the background draws elsewhere');
  await context.close();
});

describe('server list by latency', () => {
  const SERVERS = [
    { id: 'a', country: 'Netherlands', countryCode: 'NL', city: 'Amsterdam', host: '10.0.0.1', isRecommended: true },
    { id: 'b', country: 'Germany', countryCode: 'DE', city: 'Frankfurt', host: '10.0.0.2', isRecommended: false },
    { id: 'c', country: 'Finland', countryCode: 'FI', city: 'Helsinki', host: '10.0.0.3', isRecommended: false },
    { id: 'd', country: 'Poland', countryCode: 'PL', city: 'Warsaw', host: '10.0.0.4', isRecommended: false },
  ];
  const PINGS = { '10.0.0.1': 140, '10.0.0.2': -1, '10.0.0.3': 35, '10.0.0.4': 90 };
  const DEAD = { ru: 'не отвечает', en: 'not answering' };
  const CHOSEN = { ru: 'Выбран: Helsinki', en: 'Chosen: Helsinki' };
  const AUTO = { ru: 'Авто · Helsinki', en: 'Auto · Helsinki' };
  for (const lang of LANGS) {
    test(`fastest first, silent servers marked and last; "Авто" names its server (${lang})`, async () => {
      // No server chosen yet, whatever an earlier case left: the pill starts on the recommended one.
      const reset = await shared.sandbox.api('/api/server', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: '', host: '' }),
      });
      assert.equal(reset.status, 200);
      const { page, context } = await open(lang, {
        api: {
          '/api/servers': () => ({ json: SERVERS }),
          '/api/server-ping': req => ({ json: { ms: PINGS[new URL(req.url()).searchParams.get('host')] ?? -1 } }),
        },
      });
      await until(page, () => document.getElementById('serverLabel').textContent.includes('Amsterdam'));
      await page.click('#serverPill');
      await until(page, () => !!document.querySelector('#serverList .srv-opt.dead'));
      const rows = await page.$$eval('#serverList .srv-opt', rs => rs.map(r => [r.getAttribute('data-id'), r.classList.contains('dead'), r.querySelector('.set-item-desc').textContent]));
      assert.deepEqual(rows.map(r => r[0]), ['auto', 'c', 'd', 'a', 'b']);
      assert.deepEqual(rows.map(r => r[1]), [false, false, false, false, true]);
      assert.ok(rows[4][2].endsWith(' · ' + DEAD[lang]), rows[4][2]);
      await shot(page, `details-servers-by-ping-${lang}`);
      await page.click('#serverList .srv-opt[data-id="auto"]');
      await until(page, w => document.querySelector('#serverLabel .srv-name').textContent === w, AUTO[lang]);
      await page.click('#serverPill');
      await until(page, w => document.querySelector('#serverList .srv-opt[data-id="auto"] .set-item-desc').textContent.startsWith(w), CHOSEN[lang]);
      await page.click('#serverClose');
      await shot(page, `details-auto-names-server-${lang}`);
      await context.close();
    });
  }
});

describe('nothing moves when the banner and the IP card fill in', () => {
  const IP0 = { loading: false, current: { ip: '198.51.100.7', countryCode: 'NL', city: 'Amsterdam', isp: 'Home ISP' } };
  const IP1 = { ...IP0, previous: { ip: '203.0.113.9', countryCode: 'DE', city: 'Frankfurt' } };
  for (const lang of LANGS) {
    test(`the pickers keep their place after load (${lang})`, async () => {
      const s = { ip: IP0, updatesDelay: 0 };
      const api = {
        '/api/ip': req => (req.method() === 'POST' ? { status: 202, body: '' } : { json: s.ip }),
        '/api/updates': async () => {
          await new Promise(r => setTimeout(r, s.updatesDelay));
          return { json: { available: true, version: '3.12', url: '', changes: 'Fixes' } };
        },
      };
      // the first load ever finds the update; the next one shows it at once
      const first = await open(lang, { api });
      await until(first.page, () => getComputedStyle(document.getElementById('updateBanner')).display === 'flex');
      const storage = await first.page.evaluate(() => JSON.stringify(localStorage));
      await first.context.close();

      s.updatesDelay = 1500;
      const { page, context } = await openPage(shared.browser, shared.sandbox.base, {
        lang,
        beforeLoad: async p => {
          await p.addInitScript(st => { for (const [k, v] of Object.entries(JSON.parse(st))) localStorage.setItem(k, v); }, storage);
          await scriptApi(p, api);
        },
      });
      await until(page, () => document.getElementById('ipMain').textContent.includes('198.51.100.7'));
      const top = () => page.evaluate(() => document.querySelector('.pickers').getBoundingClientRect().top);
      const before = await top();
      s.ip = IP1;
      await page.evaluate(() => IpCard.loadIP());
      await until(page, () => getComputedStyle(document.getElementById('ipTransition')).visibility === 'visible');
      await page.waitForTimeout(1700);   // the update check has answered meanwhile
      assert.equal(await page.evaluate(() => Settings.account.updateShown && Settings.account.updateShown.word), 'available');
      assert.equal(await top(), before);
      await shot(page, `details-banner-and-ip-line-${lang}`);
      await context.close();
    });
  }
});

// Last in this file: it changes the sandbox's stored server.
test('the diagnostics\' server row pings the chosen VPN server, not the site (the real client)', async () => {
  const { api } = shared.sandbox;
  assert.equal((await api('/api/server', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'nl-9', host: '127.0.0.1' }) })).ok, true);
  assert.equal((await api('/api/diagnostics', { method: 'POST' })).status, 202);
  let j = null;
  for (let i = 0; i < 600; i++) {
    j = await (await api('/api/diagnostics')).json();
    if (!j.running) break;
    await new Promise(r => setTimeout(r, 100));
  }
  assert.equal(j.running, false);
  const row = j.checks[3];
  assert.equal(row.title, 'Сервер');
  assert.equal(row.sub, 'Пинг 127.0.0.1');
  // nothing listens on the loopback's TLS port here: the server does not answer
  assert.deepEqual([row.status, row.detail], ['fail', 'Сервер недоступен']);
  assert.equal(j.checks[5].sub, 'Куда уходят запросы имён');
});
