// The home screen against the real client end to end: the stand-in service and the engine
// double, no scripted replies. Connect, the connected look, disconnect, an engine that fails at
// start (error card, log panel, retry), and an engine that dies after becoming ready (the
// server's reconnect shown on the page).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  hasEngineDouble, launchBrowser, openPage, screenshot, startSandbox, text, until, visible,
} from './harness.mjs';
import { waitState } from './page2-helpers.mjs';

const skip = hasEngineDouble() ? false : 'the engine double is not built';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });


// The connect route answers a GET with 405 once it is in the route table.
async function connectRouteMissing(t, sandbox) {
  const r = await sandbox.api('/api/connect');
  if (r.status === 405) return false;
  t.skip('this client has no connect route yet');
  return true;
}

describe('against the real client', { skip }, () => {
  test('connect, connected look, disconnect', async t => {
    const sandbox = await startSandbox();
    try {
      if (await connectRouteMissing(t, sandbox)) return;
      const { page, context } = await openPage(browser, sandbox.base);
      await until(page, () => typeof Home === 'object' && document.getElementById('statusLabel').textContent === 'Отключён');
      await page.click('#powerWrap');
      assert.equal(await page.evaluate(() => document.getElementById('powerWrap').className), 'power-wrap connecting');
      await waitState(page, 'connected');
      assert.equal(await text(page, 'statusLabel'), 'Подключено');
      assert.equal(await text(page, 'statusSub'), 'Соединение защищено');
      assert.equal(await page.evaluate(() => document.getElementById('screen').className), 'connected');
      assert.equal(await page.evaluate(() => document.getElementById('bgGlow').style.opacity), '1');
      assert.equal(await text(page, 'tgBtnLabel'), 'Telegram защищён VPN');
      assert.ok(await visible(page, 'trafficStats'));
      await until(page, () => document.getElementById('ipCard').classList.contains('vpn'));
      assert.equal(await text(page, 'ipLabel'), 'IP через VPN');
      await until(page, () => document.getElementById('timer').textContent >= '00:00:02', undefined, 10000);
      await screenshot(page, 'real-connected');

      await page.click('#powerWrap');
      assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
      await until(page, () => !Home.connection.disconnecting, undefined, 15000);
      assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
      assert.equal(await text(page, 'timer'), '00:00:00');
      assert.equal(await page.evaluate(() => document.getElementById('ipCard').classList.contains('vpn')), false);
      await context.close();
    } finally {
      await sandbox.stop();
    }
  });

  test('an engine that fails at start: error card with Retry, the log panel when asked, retry', async t => {
    const sandbox = await startSandbox({ engineEnv: { VELMO_ENGINE_FAULT: 'exit=1' } });
    try {
      if (await connectRouteMissing(t, sandbox)) return;
      const { page, context } = await openPage(browser, sandbox.base);
      await until(page, () => typeof Home === 'object');
      let logLoads = 0;
      page.on('request', r => { if (r.url().endsWith('/api/log')) logLoads++; });
      await page.click('#powerWrap');
      await waitState(page, 'error');
      await until(page, () => getComputedStyle(document.getElementById('errorCard')).display === 'block');
      // A known kind: one sentence, and the client's own text under "Подробнее".
      assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-lead').textContent), 'VPN-движок не принял настройки подключения.');
      const raw = await page.evaluate(() => document.querySelector('#errorCard .err-raw').textContent);
      assert.match(raw, /^sing-box exited: /);
      // the whole text, not cut mid-word
      assert.equal(raw, await page.evaluate(() => store.state.error));
      await screenshot(page, 'real-error');
      await page.waitForTimeout(2500);
      assert.equal(logLoads, 0, 'the log opened by itself');
      assert.equal(await visible(page, 'logPanel'), false);
      await page.click('#errorCard .err-lead');
      await until(page, () => getComputedStyle(document.getElementById('logPanel')).display === 'flex');
      await until(page, () => document.getElementById('logContent').textContent !== '');
      await screenshot(page, 'real-log-panel');
      await page.click('#logClose');
      assert.equal(logLoads, 1);

      let connects = 0;
      page.on('request', r => { if (r.url().endsWith('/api/connect') && r.method() === 'POST') connects++; });
      await page.click('#errorCard .err-lead');
      await page.click('#logRetry');
      assert.equal(await visible(page, 'logPanel'), false);
      await until(page, () => true);
      await page.waitForTimeout(200);
      assert.equal(connects, 1);
      await context.close();
    } finally {
      await sandbox.stop();
    }
  });

  test('an engine that dies after becoming ready: "Переподключение… попытка 1", then connected again', async t => {
    const faults = path.join(fs.mkdtempSync('/tmp/velmo-faults-'), 'faults.txt');
    fs.writeFileSync(faults, 'exit-after-open-ms=3000\n\n');
    const sandbox = await startSandbox({ engineEnv: { VELMO_ENGINE_FAULT_FILE: faults } });
    try {
      if (await connectRouteMissing(t, sandbox)) return;
      const { page, context } = await openPage(browser, sandbox.base);
      await until(page, () => typeof Home === 'object');
      const subs = [];
      await page.exposeFunction('noteSub', s => subs.push(s));
      await page.evaluate(() => new MutationObserver(() => noteSub(document.getElementById('statusSub').textContent))
        .observe(document.getElementById('statusSub'), { childList: true, characterData: true, subtree: true }));
      await page.click('#powerWrap');
      await waitState(page, 'connected');
      await until(page, () => document.getElementById('statusSub').textContent === 'Переподключение… попытка 1', undefined, 15000);
      assert.equal(await text(page, 'statusLabel'), 'Подключение…');
      await screenshot(page, 'real-reconnecting');
      await waitState(page, 'connected', 30000);
      assert.ok(!subs.includes('Таймаут'));
      await context.close();
    } finally {
      await sandbox.stop();
      fs.rmSync(path.dirname(faults), { recursive: true, force: true });
    }
  });
});
