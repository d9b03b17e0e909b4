// The update banner, once closed, stays closed for that version after a reload (the pill still
// offers it); a newer version shows it again.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, scriptApi, screenshot, startSandbox, until, visible } from './harness.mjs';

let sandbox;
let browser;
before(async () => { sandbox = await startSandbox(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await sandbox?.stop(); });

test('a closed update banner stays closed for its version after a reload; a newer version shows it again', async () => {
  const s = { version: '3.12' };
  const { page, context } = await openPage(browser, sandbox.base, {
    beforeLoad: p => scriptApi(p, { '/api/updates': () => ({ json: { available: true, version: s.version, url: '', changes: 'Быстрее' } }) }),
  });
  await until(page, () => document.getElementById('updateBanner').style.display === 'flex');
  await page.click('#updClose');
  assert.equal(await visible(page, 'updateBanner'), false);
  await page.reload();
  await until(page, () => document.getElementById('verPill').style.display === 'flex');
  await page.waitForTimeout(300);
  assert.equal(await visible(page, 'updateBanner'), false, 'the closed banner came back after a reload');
  await screenshot(page, 'banner-dismissed-after-reload');
  // the pill still opens it
  await page.click('#verPill');
  assert.equal(await visible(page, 'updateBanner'), true);
  s.version = '3.13';
  await page.reload();
  await until(page, () => document.getElementById('updateBanner').style.display === 'flex');
  await context.close();
});
