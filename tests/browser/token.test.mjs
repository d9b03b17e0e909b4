// The client's per-run token on the page side: taken from the address's fragment, kept in the
// window's session storage (never in local storage), sent with every request and with the
// window-close beacon; a page opened without one tells the user to open the client from its tray.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshot, text, until, visible, recordBeacons, useSandboxAndBrowser } from './harness.mjs';

const shared = useSandboxAndBrowser();

// Every "/api/..." request the page sends, with the token header it carried.
function apiRequests(page) {
  const seen = [];
  page.on('request', r => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) seen.push({ path: u.pathname, search: u.search, token: r.headers()['x-velmo-token'] });
  });
  return seen;
}

test('the token leaves the address, stays in this window only, and goes with every request', async () => {
  const { page, context } = await openPage(shared.browser, shared.sandbox.base);
  const seen = apiRequests(page);
  await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён');
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.evaluate(() => location.href), shared.sandbox.base + '/?app=1');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), shared.sandbox.token);
  const stored = await page.evaluate(() => Object.keys(localStorage).map(k => k + '=' + localStorage.getItem(k)).join('\n'));
  assert.ok(!stored.includes(shared.sandbox.token), stored);
  assert.equal(await visible(page, 'noToken'), false);

  await page.click('#gearBtn');                      // a few more routes: settings, subscription, info
  await until(page, () => document.getElementById('setBody') !== null);
  await page.waitForTimeout(500);
  assert.ok(seen.length >= 3, JSON.stringify(seen));
  assert.deepEqual(seen.filter(r => r.token !== shared.sandbox.token), []);

  // a reload of the same window still has the token (the address no longer carries it)
  seen.length = 0;
  await page.reload();
  await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён' && typeof Home === 'object');
  await page.waitForTimeout(300);
  assert.ok(seen.some(r => r.path === '/api/status'));
  assert.deepEqual(seen.filter(r => r.token !== shared.sandbox.token), []);
  assert.equal(await visible(page, 'noToken'), false);
  await context.close();
});

test('the window-close beacon carries the token in its address', async () => {
  const { page, context } = await openPage(shared.browser, shared.sandbox.base, {
    beforeLoad: async p => recordBeacons(p),
  });
  await until(page, () => typeof Home === 'object');
  await page.reload();
  await until(page, () => typeof Home === 'object');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('beacons')),
    '/api/win-close?token=' + shared.sandbox.token + '\n');
  await context.close();
});

test('a page opened without a token says to open the client from its tray, in both languages', async () => {
  for (const [locale, title] of [['ru-RU', 'Откройте VELMO из трея'], ['en-US', 'Open VELMO from the tray']]) {
    const { page, context, requests } = await openPage(shared.browser, shared.sandbox.base, { token: null, locale });
    await until(page, () => getComputedStyle(document.getElementById('noToken')).display === 'flex');
    assert.equal(await page.evaluate(() => document.querySelector('#noToken .nt-title').textContent), title);
    assert.match(await page.evaluate(() => document.querySelector('#noToken .nt-text').textContent),
      locale === 'en-US' ? /tray \(notification area\)/ : /в трее \(область уведомлений\)/);
    await page.waitForTimeout(1500);
    assert.deepEqual(requests.filter(u => new URL(u).pathname.startsWith('/api/')), [], 'no request without a token');
    await screenshot(page, 'no-token-' + locale);
    await context.close();
  }
});
