// A desktop whose proxy the client cannot set (XFCE here), against the real client and the
// engine double: while connected the page names the address to set by hand, in Russian and in
// English, and the note goes with the disconnect; where the client sets the proxy there is none.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { hasEngineDouble, launchBrowser, openPage, screenshot, startSandbox, until } from './harness.mjs';

const skip = hasEngineDouble() ? false : 'the engine double is not built';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const note = page => page.evaluate(() => {
  const n = document.getElementById('proxyUnsetNote');
  return n && !n.hidden ? n.textContent : '';
});

describe('a desktop proxy the client cannot set, against the real client', { skip }, () => {
  test('the page names the address to set while connected, in both languages', async () => {
    const config = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-xfce-'));
    const sandbox = await startSandbox({ env: { VELMO_REGISTRY_FILE: '', XDG_CURRENT_DESKTOP: 'XFCE', XDG_CONFIG_HOME: config } });
    try {
      const { page, context, consoleErrors } = await openPage(browser, sandbox.base);
      await until(page, () => typeof Home === 'object');
      assert.equal(await note(page), '');
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'connected', undefined, 30000);
      await until(page, () => !!document.getElementById('proxyUnsetNote') && !document.getElementById('proxyUnsetNote').hidden);
      const ru = await note(page);
      assert.match(ru, /127\.0\.0\.1:2080/);
      assert.match(ru, /SOCKS5/);
      assert.match(ru, /мимо VPN/);
      await screenshot(page, 'proxy-unset-ru');
      await page.evaluate(() => { store.set({lang: 'en'}); });
      await until(page, () => /bypasses the VPN/.test(document.getElementById('proxyUnsetNote').textContent));
      assert.match(await note(page), /set the SOCKS5 \(or HTTP\) proxy 127\.0\.0\.1:2080/);
      await page.evaluate(() => { store.set({lang: 'ru'}); });
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'disconnected', undefined, 30000);
      await until(page, () => document.getElementById('proxyUnsetNote').hidden);
      assert.deepEqual(consoleErrors, []);
      await context.close();
    } finally {
      await sandbox.stop();
      fs.rmSync(config, { recursive: true, force: true });
    }
  });

  test('where the client sets the proxy, no note', async () => {
    const sandbox = await startSandbox();
    try {
      const { page, context } = await openPage(browser, sandbox.base);
      await until(page, () => typeof Home === 'object');
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'connected', undefined, 30000);
      await page.waitForTimeout(1500);   // past the note's next look
      assert.equal(await note(page), '');
      await context.close();
    } finally {
      await sandbox.stop();
    }
  });
});
