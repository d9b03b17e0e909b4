// Long texts are cut on one line with an ellipsis and can be read whole in a tooltip: the version
// in the pill, the release notes in the banner and the About row, long city names in the server
// list, and the server pill, whose ping stays in view however long the name. At the window's size
// and at 360 × 640.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, until } from './harness.mjs';
import { openClient } from './page2-helpers.mjs';

const LONG_CITY = 'Frankfurt am Main — Rechenzentrum Nord, Halle 7';
const CHANGES = 'A new server list, faster connects on slow networks, fixes for the kill switch and the update banner';
const SERVERS = [
  { id: 'de-1', city: LONG_CITY, country: 'Germany', countryCode: 'DE', host: '203.0.113.20', isRecommended: true },
  { id: 'nl-1', city: 'Amsterdam', country: 'Netherlands', countryCode: 'NL', host: '203.0.113.30', isRecommended: false },
];

for (const [w, h] of [[420, 780], [360, 640]]) {
  test(`long texts: one line, an ellipsis, the whole text as a tooltip; the ping stays in view (${w} × ${h})`, async () => {
    const c = await openClient({
      settings: { selectedServerId: 'de-1', selectedServerHost: '203.0.113.20' },
      api: {
        '/api/servers': () => ({ json: SERVERS }),
        '/api/server-ping': () => ({ json: { ms: 42 } }),
        '/api/updates': () => ({ json: { available: true, version: '3.12.0-beta.7', url: '', changes: CHANGES } }),
      },
    });
    try {
      const { page } = c;
      await page.setViewportSize({ width: w, height: h });
      await until(page, () => /42ms$/.test(document.getElementById('serverLabel').textContent) &&
        document.getElementById('verPill').style.display === 'flex');
      const got = await page.evaluate(() => {
        const one = id => { const e = document.getElementById(id); const cs = getComputedStyle(e);
          return { lines: Math.round(e.getBoundingClientRect().height / parseFloat(cs.lineHeight || 16)), cut: e.scrollWidth > e.clientWidth,
            ellipsis: cs.textOverflow, title: e.title, text: e.textContent }; };
        const pill = document.getElementById('serverPill').getBoundingClientRect();
        const ping = document.querySelector('#serverLabel .srv-ping').getBoundingClientRect();
        return { ver: one('verPillText'), verPillHeight: document.getElementById('verPill').getBoundingClientRect().height,
          changes: one('updChanges'), pingInside: ping.right <= pill.right && ping.left >= pill.left && ping.width > 20,
          pillTitle: document.getElementById('serverPill').title, name: one('serverLabel') };
      });
      assert.ok(got.verPillHeight <= 26, 'the version pill stays one line: ' + got.verPillHeight);
      assert.equal(got.ver.title, 'v3.12.0-beta.7');
      assert.equal(got.changes.ellipsis, 'ellipsis');
      assert.equal(got.changes.title, CHANGES);
      assert.ok(got.changes.cut, 'the release notes are longer than the banner');
      assert.ok(got.pingInside, 'the ping is hidden behind the name');
      assert.equal(got.pillTitle, LONG_CITY + ' · 42 ms');
      await screenshot(page, `long-texts-home-${w}x${h}`);

      await page.click('#serverPill');
      await until(page, () => document.querySelectorAll('#serverList .srv-opt').length >= 3);
      const row = await page.evaluate(city => {
        const t = [...document.querySelectorAll('#serverList .srv-opt .set-item-title')].find(e => e.textContent.includes(city.slice(0, 12)));
        const r = t.closest('.srv-opt').getBoundingClientRect(), tr = t.getBoundingClientRect();
        return { title: t.title, ellipsis: getComputedStyle(t).textOverflow, inside: tr.right <= r.right + 0.5, oneLine: tr.height < 24 };
      }, LONG_CITY);
      assert.equal(row.title, LONG_CITY);
      assert.equal(row.ellipsis, 'ellipsis');
      assert.ok(row.inside && row.oneLine, JSON.stringify(row));
      await screenshot(page, `long-texts-servers-${w}x${h}`);
      await page.keyboard.press('Escape');

      await page.click('#gearBtn');
      await until(page, () => document.getElementById('checkUpdStatus').title !== '');
      const about = await page.evaluate(() => ({ title: document.getElementById('checkUpdStatus').title,
        ellipsis: getComputedStyle(document.getElementById('checkUpdStatus')).textOverflow }));
      assert.ok(about.title.includes(CHANGES), about.title);
      assert.equal(about.ellipsis, 'ellipsis');
      await page.$eval('#checkUpdStatus', e => e.scrollIntoView({ block: 'center' }));
      await screenshot(page, `long-texts-about-${w}x${h}`);
    } finally { await c.close(); }
  });
}
