// Back returns to where the user came from: a panel opened from the settings panel leads back to
// it, scrolled where the user left it (its back button, Escape, and a save that closes the sheet);
// the same panel opened from the home screen leads home. A panel opens at its top.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, until, visible } from './harness.mjs';
import { openClient } from './page2-helpers.mjs';

const shown = id => document.getElementById(id).style.display === 'flex';

test('back from a sub-panel of the settings returns to the settings where they were left; panels open at their top', async () => {
  const c = await openClient({ api: { '/api/support': () => ({ json: { ok: true } }) } });
  try {
    const { page } = c;
    await page.setViewportSize({ width: 360, height: 640 });
    for (const [row, panel, how] of [['openDiag', 'diagPanel', 'back'], ['openServices', 'servicesPanel', 'Escape'],
      ['openStats', 'statsPanel', 'back'], ['openSplit', 'splitPanel', 'Escape'], ['openSupport', 'supportPanel', 'sent']]) {
      await page.click('#gearBtn');
      await until(page, shown, 'settingsPanel');
      assert.equal(await page.$eval('#setBody', e => e.scrollTop), 0, 'the settings open at their top');
      // the user scrolls down to the row
      await page.$eval('#' + row, e => e.scrollIntoView({ block: 'end' }));
      const scrolled = await page.$eval('#setBody', e => e.scrollTop);
      assert.ok(scrolled > 0, 'the row is below the fold at 360 × 640');
      await page.click('#' + row);
      await until(page, shown, panel);
      assert.equal(await visible(page, 'settingsPanel'), false);
      if (how === 'back') await page.click(`#${panel} .back-btn`);
      else if (how === 'Escape') await page.keyboard.press('Escape');
      else {
        await page.fill('#supportMsg', 'Не подключается');
        await page.click('#sendSupport');
      }
      await until(page, id => document.getElementById(id).style.display === 'none', panel);
      await until(page, shown, 'settingsPanel');
      assert.equal(await page.$eval('#setBody', e => e.scrollTop), scrolled, panel + ': the settings where they were left');
      assert.equal(await page.evaluate(r => document.activeElement && document.activeElement.id, row), row, 'the focus back on the row');
      if (panel === 'diagPanel') await screenshot(page, 'back-to-settings-360x640');
      await page.keyboard.press('Escape');
      await until(page, id => document.getElementById(id).style.display === 'none', 'settingsPanel');
    }
    // from the home screen, back leads home
    await page.click('#statsBtn');
    await until(page, shown, 'statsPanel');
    await page.keyboard.press('Escape');
    await until(page, id => document.getElementById(id).style.display === 'none', 'statsPanel');
    assert.equal(await visible(page, 'settingsPanel'), false);
  } finally { await c.close(); }
});
