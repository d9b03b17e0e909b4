// A reload (F5) of the page is not a close of its window: with "close to tray" off the client
// keeps running and the reloaded page keeps working; closing the page still ends the client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, sleep, until, waitFor, recordBeacons, useSandboxAndBrowser } from './harness.mjs';

const shared = useSandboxAndBrowser({ settings: { closeToTray: false } });

const running = () => shared.sandbox.client.exitCode === null && shared.sandbox.client.signalCode === null;

test('a reload keeps the client; closing the page ends it', async () => {
  // Each window-close signal the page sends, kept in this window's session storage.
  const { page, context } = await openPage(shared.browser, shared.sandbox.base, {
    beforeLoad: async p => recordBeacons(p),
  });
  const beacons = async () => (await page.evaluate(() => sessionStorage.getItem('beacons') || '')).split('\n').filter(Boolean);
  await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён');

  for (let i = 0; i < 2; i++) {
    await page.reload();
    await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён' && typeof Home === 'object');
  }
  // Both unloads signalled a close; well past the grace the client still serves the page.
  await sleep(3500);
  assert.equal((await beacons()).length, 2);
  assert.ok(running(), 'the client ended on a reload');
  assert.equal((await shared.sandbox.api('/api/status')).status, 200);

  // The page goes for good (the window leaves it): nothing loads after the signal, and the client
  // ends in order.
  await page.goto('about:blank');
  await waitFor('the client to end', () => !running(), 20000);
  assert.equal(shared.sandbox.client.exitCode, 0);
  await context.close();
});
