// The home screen at the sizes the window really has (420 × 780 asked for, 404 × 741 the client
// area Windows gives it, and shorter ones down to 568 px), in both languages and in the states
// that make it tallest: nothing on it overlaps another element, nothing leaves the window's
// width, and everything can be reached (the screen scrolls when it cannot compress enough).
// Also: the column keeps its width on a wide window, the IP change line is cut with an ellipsis
// and carries its full text as a tooltip, and small texts keep a contrast of 4.5:1.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, until, useSandboxAndBrowser } from './harness.mjs';
import { HOME_STATES, openHome as openHomeScreen, setHomeState } from './page2-helpers.mjs';

const shared = useSandboxAndBrowser();

// the window's sizes, then every 20 px of height from 800 down to 600, then a small phone-sized one
const SIZES = [[420, 780], [404, 741], ...Array.from({ length: 11 }, (_, i) => [420, 800 - 20 * i]), [320, 568]];

const SERVERS = [{ id: 'de-1', city: 'Frankfurt am Main', country: 'Germany', countryCode: 'DE', host: 'de.example', isRecommended: true }];
const openHome = (lang, size) => openHomeScreen(shared.browser, shared.sandbox.base, lang, { size, servers: SERVERS });
const setState = (page, s, name) => setHomeState(page, s, name);

// The home screen's parts in their order down the screen, with their rectangles in the
// screen's own coordinates (scrolled content included).
const homeRects = page => page.evaluate(() => {
  const screen = document.getElementById('screen');
  const top = screen.getBoundingClientRect().top - screen.scrollTop;
  const parts = [['appbar', document.querySelector('.appbar')], ['updateBanner', document.getElementById('updateBanner')],
    ['ipCard', document.getElementById('ipCard')],
    ...[...document.querySelectorAll('.pick-row')].map((e, i) => ['pickRow' + i, e]),
    // blocked, the block's card (the way out) comes before the failure's card
    ...['statusLabel', 'timer', 'powerWrap', 'statusSub', 'statusDot', 'trafficStats',
      ...(screen.classList.contains('blocked') ? ['blockCard', 'errorCard'] : ['errorCard', 'blockCard']), 'tgProxyBtn']
      .map(id => [id, document.getElementById(id)])];
  const out = [];
  for (const [name, e] of parts) {
    const r = e.getBoundingClientRect();
    if (getComputedStyle(e).display === 'none' || r.height === 0) continue;
    out.push({ name, top: r.top - top, bottom: r.bottom - top, left: r.left, right: r.right });
  }
  // the pieces inside the rows and the card must stay inside them too
  const inner = [];
  for (const row of document.querySelectorAll('.pick-row')) {
    const rr = row.getBoundingClientRect();
    for (const c of row.children) {
      const r = c.getBoundingClientRect();
      inner.push({ name: c.id || c.className, out: r.left < rr.left - 0.5 || r.right > rr.right + 0.5 || r.top < rr.top - 0.5 || r.bottom > rr.bottom + 0.5 });
    }
  }
  const card = document.getElementById('ipCard').getBoundingClientRect();
  for (const id of ['ipLabel', 'ipMain', 'ipIsp', 'ipTransition', 'ipRefresh']) {
    const e = document.getElementById(id);
    if (!e.getClientRects().length) continue;   // given way on a short window
    const r = e.getBoundingClientRect();
    inner.push({ name: id, out: r.left < card.left - 0.5 || r.right > card.right + 0.5 || r.top < card.top - 0.5 || r.bottom > card.bottom + 0.5 });
  }
  const block = document.getElementById('blockCard').getBoundingClientRect();
  for (const c of document.getElementById('blockCard').children) {
    const r = c.getBoundingClientRect();
    inner.push({ name: 'blockCard ' + c.className, out: r.left < block.left - 0.5 || r.right > block.right + 0.5 || r.top < block.top - 0.5 || r.bottom > block.bottom + 0.5 });
  }
  return { parts: out, inner, width: innerWidth, height: innerHeight,
    scrollHeight: screen.scrollHeight, clientHeight: screen.clientHeight, pageScroll: document.documentElement.scrollHeight };
});

function assertNoOverlap(r, where) {
  for (let i = 1; i < r.parts.length; i++) {
    const a = r.parts[i - 1], b = r.parts[i];
    assert.ok(a.bottom <= b.top + 0.5, `${where}: ${a.name} (bottom ${a.bottom}) overlaps ${b.name} (top ${b.top})`);
  }
  for (const p of r.parts) {
    assert.ok(p.left >= -0.5 && p.right <= r.width + 0.5, `${where}: ${p.name} leaves the window's width (${p.left}..${p.right})`);
    assert.ok(p.bottom <= r.scrollHeight + 0.5, `${where}: ${p.name} cannot be reached`);
  }
  for (const p of r.inner) assert.ok(!p.out, `${where}: ${p.name} sticks out of its row or card`);
  assert.ok(r.pageScroll <= r.height, `${where}: the page itself scrolls`);
}

describe('the home screen fits every window height from 568 px up', () => {
  for (const lang of ['ru', 'en']) {
    test(`no overlaps in ${lang}, with the update banner and the IP change line shown`, async () => {
      const { page, context, s } = await openHome(lang, SIZES[0]);
      for (const name of Object.keys(HOME_STATES)) {
        await setState(page, s, name);
        for (const size of SIZES) {
          await page.setViewportSize({ width: size[0], height: size[1] });
          await page.waitForTimeout(60);
          const r = await homeRects(page);
          const where = `${lang} ${name} ${size.join('×')}`;
          assertNoOverlap(r, where);
          // the window's own sizes need no scrolling in the ordinary states (the blocked state's
          // two cards fit the window without the update banner: see killswitch.test.mjs)
          if (size[1] >= 741 && name !== 'error-raw' && name !== 'blocked') {
            assert.ok(r.scrollHeight <= r.clientHeight, `${where}: scrolls (${r.scrollHeight} > ${r.clientHeight})`);
          }
          if ((size[1] === 741 || size[1] === 600) && ['connected', 'error-known', 'blocked'].includes(name)) {
            await screenshot(page, `layout-${lang}-${name}-${size.join('x')}`);
          }
        }
      }
      // On the shortest window the bottom of the screen is reached by scrolling it.
      await page.setViewportSize({ width: 320, height: 568 });
      await page.evaluate(() => document.getElementById('tgProxyBtn').scrollIntoView());
      const tg = await page.evaluate(() => document.getElementById('tgProxyBtn').getBoundingClientRect().bottom);
      assert.ok(tg <= 568.5, 'the Telegram button is reachable: ' + tg);
      await screenshot(page, `layout-${lang}-scrolled-320x568`);
      await context.close();
    });
  }

  test('a wide window keeps the column at its width, centred', async () => {
    const { page, context } = await openHome('ru', [1280, 800]);
    const r = await page.evaluate(() => {
      const s = document.getElementById('screen').getBoundingClientRect();
      const pill = document.getElementById('protoChip').getBoundingClientRect();
      return { left: s.left, right: s.right, pill: pill.width };
    });
    assert.ok(r.right - r.left <= 480, 'column ' + (r.right - r.left));
    assert.ok(Math.abs(r.left - (1280 - r.right)) <= 1, 'centred: ' + JSON.stringify(r));
    assert.ok(r.pill < 400, 'pill ' + r.pill);
    await screenshot(page, 'layout-wide-1280x800');
    await context.close();
  });
});

describe('the IP change line', () => {
  for (const lang of ['ru', 'en']) {
    test(`is cut with an ellipsis and tells the whole change in its tooltip (${lang})`, async () => {
      const { page, context } = await openHome(lang, [404, 741]);
      const got = await page.evaluate(() => {
        const line = document.getElementById('ipTransition');
        const texts = [...line.querySelectorAll('.ipt-text')].map(t => ({
          text: t.textContent, cut: t.scrollWidth > t.clientWidth, overflow: getComputedStyle(t).textOverflow,
          inside: t.getBoundingClientRect().right <= line.getBoundingClientRect().right + 0.5,
        }));
        return { title: line.title, texts, mainTitle: document.getElementById('ipMain').title };
      });
      assert.equal(got.title, '198.51.100.77 · Frankfurt am Main → 203.0.113.10 · Amsterdam');
      assert.equal(got.mainTitle, '203.0.113.10 · Amsterdam');
      assert.deepEqual(got.texts.map(t => t.text), ['198.51.100.77 · Frankfurt am Main', '203.0.113.10 · Amsterdam']);
      for (const t of got.texts) {
        assert.equal(t.overflow, 'ellipsis');
        assert.ok(t.inside, JSON.stringify(t));
      }
      assert.ok(got.texts.some(t => t.cut), 'at 404 px the line is too narrow for both: ' + JSON.stringify(got.texts));
      await context.close();
    });
  }
});

// ---------------------------------------------------------------------------- contrast

// Every visible text of the page with the colour it is drawn in and the colour under it
// (backgrounds composited up the tree; for a gradient its lightest stop), and its size.
const textContrasts = page => page.evaluate(() => {
  const parse = c => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const lum = c => {
    const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const lightest = list => list.reduce((a, b) => (lum(over(b, { r: 0, g: 0, b: 0, a: 1 })) > lum(over(a, { r: 0, g: 0, b: 0, a: 1 })) ? b : a));
  const layersUnder = e => {
    const out = [];
    for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
      const cs = getComputedStyle(n);
      const stops = (cs.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse);
      const bg = parse(cs.backgroundColor);
      if (stops.length) out.push(lightest(stops));
      if (bg && bg.a > 0) out.push(bg);
      if (bg && bg.a === 1 && !stops.length) break;
    }
    return out;
  };
  const rows = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    if (!t.nodeValue.trim()) continue;
    const e = t.parentElement;
    if (!e || ['SCRIPT', 'STYLE', 'OPTION'].includes(e.nodeName)) continue;
    if (!e.getClientRects().length) continue;
    let hidden = false;
    for (let n = e; n; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) < 1) { hidden = true; break; }
      if (n.disabled) { hidden = true; break; }
    }
    if (hidden) continue;
    const r = e.getBoundingClientRect();
    if (r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) continue;
    // what lies on top decides what is seen: skip text covered by another layer
    const x = Math.min(Math.max(r.left + 2, 0), innerWidth - 1), y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    const hit = document.elementFromPoint(x, y);
    if (hit && !e.contains(hit) && !hit.contains(e)) continue;
    const cs = getComputedStyle(e);
    let under = { r: 0, g: 0, b: 0, a: 1 };
    for (const layer of layersUnder(e).reverse()) under = over(layer, under);
    const fg = over(parse(cs.color), under);
    const L1 = lum(fg), L2 = lum(under);
    const ratio = (Math.max(L1, L2) + 0.05) / (Math.min(L1, L2) + 0.05);
    const size = parseFloat(cs.fontSize), bold = Number(cs.fontWeight) >= 700;
    const large = size >= 24 || (bold && size >= 18.66);
    rows.push({ text: t.nodeValue.trim().slice(0, 40), id: e.id || e.className, color: cs.color, ratio: Math.round(ratio * 100) / 100, need: large ? 3 : 4.5 });
  }
  return rows;
});

describe('contrast of the texts (WCAG AA)', () => {
  test('home screen, panels, log panel and onboarding', async () => {
    const { page, context, s } = await openHome('ru', [420, 780]);
    const failures = [];
    const check = async where => {
      for (const row of await textContrasts(page)) if (row.ratio < row.need) failures.push(where + ': ' + JSON.stringify(row));
    };
    await check('home');
    await setState(page, s, 'connected');
    await check('home connected');
    await setState(page, s, 'error-known');
    await check('home error');
    await setState(page, s, 'blocked');
    await check('home blocked');
    await page.evaluate(() => LogPanel.showLog());
    await until(page, () => document.getElementById('logContent').textContent !== '');
    await check('log panel');
    await page.evaluate(() => LogPanel.hideLog());
    for (const [opener, panel] of [['#gearBtn', 'settingsPanel'], ['#serverPill', 'serverPanel'], ['#maskChip', 'maskPanel'],
      ['#protoChip', 'protoPanel'], ['#statsBtn', 'statsPanel']]) {
      await page.click(opener);
      await until(page, id => document.getElementById(id).style.display === 'flex', panel);
      await page.waitForTimeout(300);
      await check(panel);
      if (panel === 'settingsPanel') {
        await page.evaluate(() => document.getElementById('setBody').scrollTop = 1e6);
        await check(panel + ' (end)');
      }
      await page.keyboard.press('Escape');
      await until(page, id => document.getElementById(id).style.display === 'none', panel);
    }
    await page.evaluate(() => { Lang.onboarding.step = 0; Lang.obRender(); document.getElementById('onboard').classList.add('show'); });
    await check('onboarding');
    assert.deepEqual(failures, []);
    await context.close();
  });
});
