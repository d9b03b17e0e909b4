// The kill switch against the real client and the engine double: an engine that dies while
// connected leaves the system proxy at the engine's inbound, and the home screen says that the
// internet is blocked until the user connects again or disconnects, in Russian and in English,
// at the window's size (420 × 780). The block's own button disconnects and the proxy is cleared;
// a connect from the blocked state brings the connected look back with the proxy set.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { hasEngineDouble, launchBrowser, openPage, screenshot, startSandbox, text, until, visible } from './harness.mjs';
import { waitState } from './page2-helpers.mjs';

const skip = hasEngineDouble() ? false : 'the engine double is not built';
const INTERNET_SETTINGS = 'Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings';
const ENGINE_PROXY = 'http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });


// The proxy values as the client left them in the sandbox's registry file.
function proxyValues(sandbox) {
  let reg = {};
  try { reg = JSON.parse(fs.readFileSync(path.join(sandbox.dir, 'registry.json'), 'utf8')); } catch { /* none yet */ }
  const v = reg[INTERNET_SETTINGS] || {};
  return { enable: v.ProxyEnable, server: v.ProxyServer };
}

// A client with the kill switch on whose engines take their faults from `lines`, one per start.
async function blockedClient(lines) {
  const faults = path.join(fs.mkdtempSync('/tmp/velmo-faults-'), 'faults.txt');
  fs.writeFileSync(faults, lines.join('\n') + '\n');
  const sandbox = await startSandbox({ settings: { killSwitch: true }, engineEnv: { VELMO_ENGINE_FAULT_FILE: faults } });
  const stop = sandbox.stop;
  sandbox.stop = async () => { await stop(); fs.rmSync(path.dirname(faults), { recursive: true, force: true }); };
  return sandbox;
}

// Connects and waits for the engine's death to show as the blocked state.
async function connectUntilBlocked(page) {
  await until(page, () => typeof Home === 'object');
  await page.click('#powerWrap');
  await waitState(page, 'connected');
  await until(page, () => getComputedStyle(document.getElementById('blockCard')).display === 'block', undefined, 20000);
  await until(page, () => getComputedStyle(document.getElementById('errorCard')).display === 'block');
  await page.waitForTimeout(150);
}

// The blocked screen's parts at the window's size: all inside the window, none over another.
async function assertBlockedLayout(page, where) {
  const r = await page.evaluate(() => {
    // the way out first, right under the power button; the failure's own card after it
    const ids = ['statusLabel', 'powerWrap', 'blockCard', 'errorCard', 'tgProxyBtn'];
    const screen = document.getElementById('screen');
    return {
      rects: ids.map(id => { const b = document.getElementById(id).getBoundingClientRect(); return { id, top: b.top, bottom: b.bottom, left: b.left, right: b.right }; }),
      button: (() => { const b = document.getElementById('blockDisconnect').getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; })(),
      card: (() => { const b = document.getElementById('blockCard').getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; })(),
      width: innerWidth, height: innerHeight, scrolls: screen.scrollHeight > screen.clientHeight,
    };
  });
  assert.equal(r.width, 420);
  assert.equal(r.height, 780);
  for (let i = 1; i < r.rects.length; i++) {
    assert.ok(r.rects[i - 1].bottom <= r.rects[i].top + 0.5, `${where}: ${r.rects[i - 1].id} overlaps ${r.rects[i].id}`);
  }
  for (const p of r.rects) {
    assert.ok(p.left >= 0 && p.right <= r.width && p.top >= 0 && p.bottom <= r.height, `${where}: ${p.id} outside the window ${JSON.stringify(p)}`);
  }
  assert.ok(r.button.left >= r.card.left && r.button.right <= r.card.right && r.button.bottom <= r.card.bottom, `${where}: the button sticks out of its card`);
  assert.ok(!r.scrolls, `${where}: the screen scrolls at the window's size`);
}

describe('kill switch, against the real client', { skip }, () => {
  test('an engine that dies: the internet is blocked, said in both languages; the block\'s button disconnects', async () => {
    const sandbox = await blockedClient(['exit-after-open-ms=3000']);
    try {
      const { page, context } = await openPage(browser, sandbox.base);
      await connectUntilBlocked(page);
      assert.deepEqual(proxyValues(sandbox), { enable: 1, server: ENGINE_PROXY });

      assert.equal(await page.evaluate(() => Home.connection.state), 'error');
      assert.equal(await text(page, 'statusLabel'), 'Интернет заблокирован');
      assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-lead').textContent), 'VPN-движок неожиданно остановился.');
      assert.equal(await page.evaluate(() => document.querySelector('#blockCard .block-lead').textContent), 'Kill Switch не пускает трафик мимо VPN.');
      assert.equal(await page.evaluate(() => document.querySelector('#blockCard .block-text').textContent),
        'Нажмите кнопку, чтобы подключиться снова, или отключите VPN — интернет заработает без защиты.');
      assert.equal(await text(page, 'blockDisconnect'), 'Отключить VPN');
      await screenshot(page, 'real-blocked-ru-420x780');
      await assertBlockedLayout(page, 'ru');

      await page.click('#langBtn');
      assert.equal(await text(page, 'statusLabel'), 'Internet blocked');
      assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-lead').textContent), 'The VPN engine stopped unexpectedly.');
      assert.equal(await page.evaluate(() => document.querySelector('#blockCard .block-lead').textContent), 'Kill Switch keeps traffic from going around the VPN.');
      assert.equal(await page.evaluate(() => document.querySelector('#blockCard .block-text').textContent),
        'Press the button to connect again, or disconnect the VPN to use the internet without protection.');
      assert.equal(await text(page, 'blockDisconnect'), 'Disconnect VPN');
      await page.waitForTimeout(1500);   // a few polls later the state and its texts hold
      assert.equal(await text(page, 'statusLabel'), 'Internet blocked');
      assert.ok(await visible(page, 'blockCard'));
      await screenshot(page, 'real-blocked-en-420x780');
      await assertBlockedLayout(page, 'en');

      await page.click('#blockDisconnect');
      assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
      await until(page, () => !Home.connection.disconnecting && !Home.connection.blocked, undefined, 15000);
      await page.waitForTimeout(1500);
      assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
      assert.equal(await text(page, 'statusLabel'), 'Disconnected');
      assert.equal(await visible(page, 'blockCard'), false);
      assert.deepEqual(proxyValues(sandbox), { enable: 0, server: undefined });
      await context.close();
    } finally {
      await sandbox.stop();
    }
  });

  test('a connect from the blocked state ends the block once the new engine is ready', async () => {
    const sandbox = await blockedClient(['exit-after-open-ms=3000', '']);
    try {
      const { page, context } = await openPage(browser, sandbox.base, { lang: 'en' });
      await connectUntilBlocked(page);
      assert.equal(await text(page, 'statusLabel'), 'Internet blocked');
      await page.click('#powerWrap');
      assert.equal(await visible(page, 'blockCard'), false);
      await waitState(page, 'connected');
      assert.equal(await text(page, 'statusLabel'), 'Connected');
      assert.equal(await visible(page, 'blockCard'), false);
      assert.deepEqual(proxyValues(sandbox), { enable: 1, server: ENGINE_PROXY });
      await page.click('#powerWrap');
      await until(page, () => !Home.connection.disconnecting, undefined, 15000);
      await until(page, () => Home.connection.prevPollStatus === 'disconnected', undefined, 15000);
      assert.deepEqual(proxyValues(sandbox), { enable: 0, server: undefined });
      await context.close();
    } finally {
      await sandbox.stop();
    }
  });
});
