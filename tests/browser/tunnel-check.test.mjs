// The status reply's check of the tunnel ("tunnel"): "down" while connected shows a connection
// that is up but does not work, with the way on (another protocol, another server, the
// diagnostics); "checking" and "ok" look like an ordinary connection, and so does a reply
// without the member. In Russian and English, at the window's size and at 360 × 640.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, scriptApi, screenshot, startSandbox, text, until, visible } from './harness.mjs';
import { statusReply } from './page2-helpers.mjs';

let sandbox;
let browser;
before(async () => { sandbox = await startSandbox(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await sandbox?.stop(); });

const L = {
  ru: { connected: 'Подключено', secured: 'Соединение защищено', down: 'Нет связи через VPN', downSub: 'VPN подключён, но серверы не отвечают',
    lead: 'Трафик не проходит через этот сервер.', buttons: ['Протокол', 'Сервер', 'Диагностика'] },
  en: { connected: 'Connected', secured: 'Connection secured', down: 'VPN not working', downSub: 'The VPN is connected but no server answers',
    lead: 'Traffic does not get through this server.', buttons: ['Protocol', 'Server', 'Diagnostics'] },
};

describe('the tunnel check in the status reply', () => {
  for (const lang of ['ru', 'en']) {
    test(`"down" says connected but not working, with the next steps; "checking", "ok" and none look connected (${lang})`, async () => {
      const s = { status: statusReply('connected') };
      const { page, context } = await openPage(browser, sandbox.base, {
        lang,
        beforeLoad: p => scriptApi(p, { '/api/status': () => ({ json: s.status }) }),
      });
      const t = L[lang];
      const looksConnected = async (word, t = L[lang]) => {
        s.status = statusReply('connected', word === undefined ? {} : { tunnel: word });
        await until(page, w => Home.connection.tunnel === w && Home.connection.state === 'connected', word === undefined ? '' : word);
        await page.waitForTimeout(100);
        assert.equal(await text(page, 'statusLabel'), t.connected, String(word));
        assert.equal(await text(page, 'statusSub'), t.secured);
        assert.equal(await visible(page, 'tunnelCard'), false);
        assert.equal(await visible(page, 'trafficStats'), true);
      };
      await looksConnected(undefined);
      await looksConnected('checking');
      await looksConnected('ok');

      s.status = statusReply('connected', { tunnel: 'down' });
      await until(page, () => Home.connection.tunnel === 'down');
      assert.equal(await text(page, 'statusLabel'), t.down);
      assert.equal(await text(page, 'statusSub'), t.downSub);
      assert.equal(await visible(page, 'tunnelCard'), true);
      assert.equal(await page.evaluate(() => document.querySelector('#tunnelCard .block-lead').textContent), t.lead);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#tunnelCard button')].map(b => b.textContent)), t.buttons);
      assert.equal(await visible(page, 'trafficStats'), false);
      assert.equal(await page.evaluate(() => Home.connection.state), 'connected', 'still connected: the power button disconnects');
      await screenshot(page, `tunnel-down-${lang}-420x780`);
      for (const [w, h] of [[360, 640], [420, 780]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.waitForTimeout(150);
        const inside = await page.evaluate(() => [...document.querySelectorAll('#tunnelCard button'), document.getElementById('powerWrap')]
          .every(b => { const r = b.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth; }));
        assert.ok(inside, `the next steps and the power button fit ${w}×${h}`);
        if (w === 360) await screenshot(page, `tunnel-down-${lang}-360x640`);
      }
      // each next step opens its panel
      for (const [button, panel] of [['tunnelProto', 'protoPanel'], ['tunnelServer', 'serverPanel'], ['tunnelDiag', 'diagPanel']]) {
        await page.click('#' + button);
        await until(page, id => document.getElementById(id).style.display === 'flex', panel);
        await page.keyboard.press('Escape');
        await until(page, id => document.getElementById(id).style.display === 'none', panel);
      }
      // the language switch rewrites the captions
      await page.click('#langBtn');
      const other = L[lang === 'ru' ? 'en' : 'ru'];
      assert.equal(await text(page, 'statusLabel'), other.down);
      // working again: the ordinary connected look
      await looksConnected('ok', other);
      // disconnected: no card, whatever the member says
      s.status = statusReply('disconnected', { tunnel: 'down' });
      await until(page, () => Home.connection.state === 'disconnected');
      assert.equal(await visible(page, 'tunnelCard'), false);
      await context.close();
    });
  }
});
