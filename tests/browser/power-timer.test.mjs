// One intent per click on the power button: the second click of a double-click is ignored, so a
// double-click neither connects and cancels nor disconnects and reconnects. And the connection
// timer counts from the connect the client knows about: a reload or a page opened later does not
// start it at 00:00:00.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { hasEngineDouble, launchBrowser, openPage, scriptApi, screenshot, startSandbox, text, until } from './harness.mjs';
import { statusReply } from './page2-helpers.mjs';

let sandbox;
let browser;
before(async () => { sandbox = await startSandbox(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await sandbox?.stop(); });

async function scripted(s, seen, options = {}) {
  return openPage(browser, sandbox.base, {
    ...options,
    beforeLoad: async p => {
      await scriptApi(p, {
        '/api/status': () => ({ json: s.status }),
        '/api/connect': () => { seen.push('connect'); return { status: 202, body: '' }; },
        '/api/disconnect': () => { seen.push('disconnect'); return { status: 202, body: '' }; },
      });
    },
  });
}
const count = (seen, word) => seen.filter(x => x === word).length;

describe('the power button', () => {
  test('a double-click is one click: connect without cancel, disconnect without reconnect', async () => {
    const s = { status: statusReply('disconnected') };
    const seen = [];
    const { page, context } = await scripted(s, seen);
    await until(page, () => typeof Home === 'object' && Home.connection.prevPollStatus === 'disconnected');
    await page.dblclick('#powerWrap');
    await page.waitForTimeout(300);
    assert.deepEqual(seen, ['connect']);
    assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');

    s.status = statusReply('connected');
    await until(page, () => Home.connection.state === 'connected');
    await page.waitForTimeout(600);
    await page.dblclick('#powerWrap');
    await page.waitForTimeout(300);
    assert.deepEqual(seen, ['connect', 'disconnect']);
    assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');

    // two clicks well apart are two intents: connect, then cancel
    s.status = statusReply('disconnected');
    await until(page, () => !Home.connection.disconnecting);
    await page.waitForTimeout(600);
    await page.click('#powerWrap');
    await page.waitForTimeout(700);
    await page.click('#powerWrap');
    await until(page, () => true);
    await page.waitForTimeout(200);
    assert.equal(count(seen, 'connect'), 2);
    assert.equal(count(seen, 'disconnect'), 2);
    await context.close();
  });
});

describe('the connection timer', () => {
  test('counts from the connect the status reply names, also after a reload', async () => {
    const s = { status: statusReply('connected', { connectedAt: Date.now() - 3723000 }) };
    const { page, context } = await scripted(s, []);
    await until(page, () => Home.connection.state === 'connected' && document.getElementById('timer').textContent >= '01:02:03');
    assert.match(await text(page, 'timer'), /^01:02:0[3-9]$/);
    await screenshot(page, 'timer-from-client-connect');
    await page.reload();
    await until(page, () => typeof Home === 'object' && Home.connection.state === 'connected');
    await until(page, () => document.getElementById('timer').textContent >= '01:02:03', undefined, 3000);
    // a reply without the member: the page's own moment, as before
    s.status = statusReply('disconnected');
    await until(page, () => Home.connection.state === 'disconnected');
    assert.equal(await text(page, 'timer'), '00:00:00');
    s.status = statusReply('connected');
    await until(page, () => Home.connection.state === 'connected');
    await page.waitForTimeout(300);
    assert.equal(await text(page, 'timer'), '00:00:00');
    await context.close();
  });

  test('against the real client: a reload keeps counting', { skip: hasEngineDouble() ? false : 'the engine double is not built' }, async () => {
    const real = await startSandbox();
    try {
      const { page, context } = await openPage(browser, real.base);
      await until(page, () => typeof Home === 'object');
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'connected', undefined, 30000);
      const status = await (await real.api('/api/status')).json();
      assert.equal(typeof status.connectedAt, 'number');
      assert.ok(Math.abs(status.connectedAt - Date.now()) < 60000, JSON.stringify(status));
      await until(page, () => document.getElementById('timer').textContent >= '00:00:03', undefined, 10000);
      await page.reload();
      await until(page, () => typeof Home === 'object' && Home.connection.state === 'connected');
      // the first reply after the reload already carries the connect: no 00:00:00 (nor 00:00:01) again
      await until(page, () => document.getElementById('timer').textContent >= '00:00:03', undefined, 2500);
      await screenshot(page, 'timer-after-reload');
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'disconnected' && !Home.connection.disconnecting, undefined, 15000);
      const after = await (await real.api('/api/status')).json();
      assert.equal(after.connectedAt, undefined);
      await context.close();
    } finally { await real.stop(); }
  });
});
