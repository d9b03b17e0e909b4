// A change of protocol while connected shows the reconnect for the whole switch, never the
// disconnected look in between; while connecting the screen says the button cancels; and the
// services check goes through the tunnel while connected, says which way it went, and marks a
// service that is down as unavailable, in Russian and English.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { hasEngineDouble, launchBrowser, openPage, scriptApi, screenshot, startSandbox, text, until, visible, waitFor } from './harness.mjs';
import { statusReply } from './page2-helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('a change while connected', () => {
  test('the switch reads as a reconnect from the click to the new connection', async () => {
    const sandbox = await startSandbox();
    try {
      const s = { status: statusReply('connected') };
      const seen = [];
      const { page, context } = await openPage(browser, sandbox.base, {
        beforeLoad: p => scriptApi(p, {
          '/api/status': () => ({ json: s.status }),
          '/api/protocol': () => ({ json: { ok: true } }),
          '/api/disconnect': () => { seen.push('disconnect'); return { status: 202, body: '' }; },
          '/api/connect': () => { seen.push('connect'); return { status: 202, body: '' }; },
        }),
      });
      await until(page, () => Home.connection.state === 'connected');
      // every caption the screen shows from here on
      await page.evaluate(() => {
        window.labels = [];
        new MutationObserver(() => window.labels.push(document.getElementById('statusLabel').textContent))
          .observe(document.getElementById('statusLabel'), { childList: true, characterData: true, subtree: true });
      });
      await page.click('#protoChip');
      await page.click('#protoList [data-proto="rv"]');
      await until(page, () => Home.connection.state === 'connecting');
      assert.equal(await text(page, 'statusLabel'), 'Подключение…');
      assert.equal(await text(page, 'statusSub'), 'Переподключаемся…');
      await page.waitForTimeout(300);          // the old connection's "connected" still comes in
      s.status = statusReply('disconnected');  // the client has disconnected
      await waitFor('the connect of the switch', () => seen.includes('connect'), 5000, 25);
      await page.waitForTimeout(1300);
      s.status = statusReply('connecting');
      await page.waitForTimeout(900);
      s.status = statusReply('connected');
      await until(page, () => Home.connection.state === 'connected');
      assert.deepEqual(seen, ['disconnect', 'connect']);
      const labels = await page.evaluate(() => window.labels);
      assert.ok(!labels.includes('Отключён'), 'the disconnected look showed during the switch: ' + labels.join(', '));
      assert.deepEqual([...new Set(labels)], ['Подключение…', 'Подключено']);
      await context.close();
    } finally { await sandbox.stop(); }
  });
});

describe('while connecting', () => {
  test('the screen says the power button cancels (ru, en; 420 × 780 and 360 × 640)', async () => {
    const sandbox = await startSandbox();
    try {
      for (const lang of ['ru', 'en']) {
        const s = { status: statusReply('disconnected') };
        const { page, context } = await openPage(browser, sandbox.base, {
          lang,
          beforeLoad: p => scriptApi(p, {
            '/api/status': () => ({ json: s.status }),
            '/api/connect': () => ({ status: 202, body: '' }),
          }),
        });
        await until(page, () => Home.connection.prevPollStatus === 'disconnected');
        assert.equal(await visible(page, 'statusHint'), false);
        assert.equal(await text(page, 'statusSub'), lang === 'ru' ? 'Нажмите для подключения' : 'Click to connect');
        await page.click('#powerWrap');
        s.status = statusReply('connecting');
        assert.equal(await visible(page, 'statusHint'), true);
        assert.equal(await text(page, 'statusHint'), lang === 'ru' ? 'Нажмите, чтобы отменить' : 'Click to cancel');
        await screenshot(page, `connecting-cancel-hint-${lang}-420x780`);
        await page.setViewportSize({ width: 360, height: 640 });
        await page.waitForTimeout(150);
        const r = await page.evaluate(() => document.getElementById('statusHint').getBoundingClientRect());
        assert.ok(r.bottom <= 640 && r.left >= 0 && r.right <= 360, JSON.stringify(r));
        await screenshot(page, `connecting-cancel-hint-${lang}-360x640`);
        s.status = statusReply('connected');
        await until(page, () => Home.connection.state === 'connected');
        assert.equal(await visible(page, 'statusHint'), false);
        await context.close();
      }
    } finally { await sandbox.stop(); }
  });
});

describe('the services check', { skip: hasEngineDouble() ? false : 'the engine double is not built' }, () => {
  let server;
  before(async () => {
    server = http.createServer((req, res) => { res.statusCode = 200; res.end(); });
    await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  });
  after(async () => { await new Promise(resolve => server.close(resolve)); });

  test('goes through the tunnel while connected and direct otherwise, and says which; a down service is unavailable', async () => {
    const port = server.address().port;
    const urls = Array.from({ length: 8 }, (_, i) => (i === 7 ? 'http://127.0.0.1:9/' : `http://127.0.0.1:${port}/s${i}`));
    const sandbox = await startSandbox({ env: { VELMO_SERVICE_PROBE_URLS: urls.join(' ') } });
    const engineHits = () => {
      let log = '';
      try { log = fs.readFileSync(path.join(sandbox.appDir, 'vpn.log'), 'utf8'); } catch { /* none yet */ }
      return log.split('\n').filter(l => l.includes('outbound connection to 127.0.0.1:' + port)).length;
    };
    try {
      const { page, context } = await openPage(browser, sandbox.base);
      const run = async () => {
        await page.click('#gearBtn');
        await page.click('#openServices');
        await until(page, () => document.querySelector('#servicesList .svc-path') !== null, undefined, 20000);
      };
      await run();
      assert.equal(await page.$eval('#servicesList .svc-path', e => e.textContent), 'Проверено напрямую, без VPN');
      assert.equal(engineHits(), 0);
      const marks = await page.$$eval('#servicesList .svc-item', rs => rs.map(r => [r.querySelector('.svc-mark').textContent,
        getComputedStyle(r.querySelector('.svc-mark')).color, r.querySelector('.set-item-desc').textContent]));
      assert.equal(marks.length, 8);
      assert.deepEqual(marks.slice(0, 7).map(m => [m[0], m[1]]), Array(7).fill(['✓', 'rgb(68, 221, 68)']));
      assert.deepEqual([marks[7][0], marks[7][1], marks[7][2]], ['✕', 'rgb(255, 107, 107)', 'Недоступен']);
      await screenshot(page, 'services-direct-ru');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');

      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'connected', undefined, 30000);
      await page.click('#langBtn');
      await run();
      assert.equal(await page.$eval('#servicesList .svc-path', e => e.textContent), 'Checked through the VPN');
      assert.ok(engineHits() >= 7, 'the services were not asked through the engine: ' + engineHits());
      assert.equal(await page.$eval('#servicesList .svc-item:last-child .set-item-desc', e => e.textContent), 'Unavailable');
      await screenshot(page, 'services-through-vpn-en');
      await context.close();
    } finally { await sandbox.stop(); }
  });
});
