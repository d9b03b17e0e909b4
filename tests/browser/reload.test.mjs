// A reload (F5) of the page is not a close of its window: with "close to tray" off the client
// keeps running and the reloaded page keeps working; closing the page still ends the client.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, sleep, startSandbox, until, waitFor } from './harness.mjs';

let sandbox;
let browser;
before(async () => {
  sandbox = await startSandbox({ settings: { closeToTray: false } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await sandbox?.stop();
});

const running = () => sandbox.client.exitCode === null && sandbox.client.signalCode === null;

test('a reload keeps the client; closing the page ends it', async () => {
  // Each window-close signal the page sends, kept in this window's session storage.
  const { page, context } = await openPage(browser, sandbox.base, {
    beforeLoad: async p => p.addInitScript(() => {
      const send = navigator.sendBeacon.bind(navigator);
      navigator.sendBeacon = (url, data) => {
        sessionStorage.setItem('beacons', (sessionStorage.getItem('beacons') || '') + url + '\n');
        return send(url, data);
      };
    }),
  });
  const beacons = async () => (await page.evaluate(() => sessionStorage.getItem('beacons') || '')).split('\n').filter(Boolean);
  await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён');

  for (let i = 0; i < 2; i++) {
    await page.reload();
    await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён' && typeof connection === 'object');
  }
  // Both unloads signalled a close; well past the grace the client still serves the page.
  await sleep(3500);
  assert.equal((await beacons()).length, 2);
  assert.ok(running(), 'the client ended on a reload');
  assert.equal((await sandbox.api('/api/status')).status, 200);

  // The page goes for good (the window leaves it): nothing loads after the signal, and the client
  // ends in order.
  await page.goto('about:blank');
  await waitFor('the client to end', () => !running(), 20000);
  assert.equal(sandbox.client.exitCode, 0);
  await context.close();
});
