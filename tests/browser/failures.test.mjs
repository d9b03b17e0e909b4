// A failed connect as a user meets it: the home card leads with what broke, then what to do, and
// has its own Retry; the raw log opens only when asked for. The narrowest rule wins (a sign-in
// that could not reach the service is a connection problem; a missing engine is not a file that
// could not be written). Against scripted replies for every known kind, and against the real
// client for the service being unreachable and the engine missing, in Russian and English.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, scriptApi, screenshot, startSandbox, text, until, visible } from './harness.mjs';
import { statusReply } from './page2-helpers.mjs';

let sandbox;
let browser;
before(async () => { sandbox = await startSandbox(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await sandbox?.stop(); });

const SERVICE = 'http://127.0.0.1:40113';
const CASES = [
  { name: 'no-connection', err: `конфиг: auth: POST "${SERVICE}/api/v1/auth/register": Couldn't connect to server`,
    ru: ['Нет связи с сервером VELMO.', 'Проверьте интернет и нажмите «Повторить».'],
    en: ['No connection to the VELMO server.', 'Check your internet connection and press “Retry”.'] },
  { name: 'config-unreachable', err: `конфиг: GET "${SERVICE}/api/v1/config": Operation timed out after 8000 milliseconds`,
    ru: ['Нет связи с сервером VELMO.', 'Проверьте интернет и нажмите «Повторить».'],
    en: ['No connection to the VELMO server.', 'Check your internet connection and press “Retry”.'] },
  { name: 'service-error', err: 'конфиг: /api/v1/config 500',
    ru: ['Сервер VELMO ответил ошибкой.', 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.'],
    en: ['The VELMO server answered with an error.', 'Press “Retry” in a minute; if it fails again, write to support.'] },
  { name: 'sign-in-refused', err: 'конфиг: auth: register: status 401',
    ru: ['Сервер VELMO ответил ошибкой.', 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.'],
    en: ['The VELMO server answered with an error.', 'Press “Retry” in a minute; if it fails again, write to support.'] },
  { name: 'no-engine', err: 'write sing-box: this build carries no engine; set VELMO_ENGINE to an engine program',
    ru: ['VPN-движок не найден.', 'Переустановите VELMO.'], en: ['The VPN engine is missing.', 'Reinstall VELMO.'] },
  { name: 'engine-not-on-path', err: 'write sing-box: sing-box not found: install sing-box or set VELMO_ENGINE to the engine program',
    ru: ['VPN-движок не найден.', 'Переустановите VELMO.'], en: ['The VPN engine is missing.', 'Reinstall VELMO.'] },
  { name: 'disk', err: 'write config: No space left on device',
    ru: ['Не удалось записать файлы VELMO.', 'Освободите место на диске и нажмите «Повторить».'],
    en: ["Could not write VELMO's files.", 'Free some disk space and press “Retry”.'] },
  { name: 'engine-refused-config', err: 'sing-box exited: exit status 1 | log: /x/vpn.log',
    ru: ['VPN-движок не принял настройки подключения.', 'Выберите другой протокол или сервер и нажмите «Повторить».'],
    en: ['The VPN engine refused the connection settings.', 'Choose another protocol or server and press “Retry”.'] },
  { name: 'port-timeout', err: 'порт 2080 не открылся за 25с.\nlog tail',
    ru: ['VPN-движок не ответил вовремя.', 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.'],
    en: ['The VPN engine did not respond in time.', 'Press “Retry”; if it fails again, restart VELMO.'] },
  { name: 'drop-then-failed-reconnect', err: 'Соединение потеряно. Нажмите кнопку для повторного подключения.',
    ru: ['Соединение оборвалось, и переподключиться не удалось.', 'Проверьте интернет и нажмите «Повторить».'],
    en: ['The connection dropped and reconnecting failed.', 'Check your internet connection and press “Retry”.'] },
];

const card = page => page.evaluate(() => ({
  lead: document.querySelector('#errorCard .err-lead')?.textContent,
  next: document.querySelector('#errorCard .err-next')?.textContent,
  retry: document.querySelector('#errorCard .err-retry')?.textContent,
  raw: document.querySelector('#errorCard .err-raw')?.textContent,
}));

describe('failed connects lead with what to do', () => {
  for (const lang of ['ru', 'en']) {
    test(`each known failure: its sentence, its next step, Retry; the log stays closed (${lang})`, async () => {
      const s = { status: statusReply('disconnected') };
      const seen = [];
      const { page, context } = await openPage(browser, sandbox.base, {
        lang,
        beforeLoad: async p => {
          await scriptApi(p, {
            '/api/status': () => ({ json: s.status }),
            '/api/connect': () => { seen.push('connect'); return { status: 202, body: '' }; },
            '/api/log': () => { seen.push('log'); return { body: 'engine log' }; },
          });
        },
      });
      for (const c of CASES) {
        s.status = statusReply('error', { err: c.err });
        await until(page, e => store.state.error === e && document.querySelector('#errorCard .err-lead') !== null, c.err);
        assert.deepEqual(await card(page), { lead: c[lang][0], next: c[lang][1], retry: lang === 'ru' ? 'Повторить' : 'Retry', raw: c.err }, c.name);
        await page.waitForTimeout(1300);   // a poll later the log is still closed
        assert.equal(await visible(page, 'logPanel'), false, c.name + ': the log opened by itself');
        if (['no-connection', 'no-engine', 'drop-then-failed-reconnect'].includes(c.name)) {
          await screenshot(page, `failure-${c.name}-${lang}-420x780`);
          await page.setViewportSize({ width: 360, height: 640 });
          await page.waitForTimeout(100);
          const r = await page.evaluate(() => document.querySelector('#errorCard .err-retry').getBoundingClientRect().bottom);
          assert.ok(r <= 640, c.name + ': Retry below the window at 360 × 640');
          await screenshot(page, `failure-${c.name}-${lang}-360x640`);
          await page.setViewportSize({ width: 420, height: 780 });
        }
        // Retry connects from the card and opens nothing
        const connects = seen.filter(x => x === 'connect').length;
        s.status = statusReply('connecting');
        await page.click('#errorCard .err-retry');
        assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
        await until(page, () => true);
        for (let i = 0; i < 40 && seen.filter(x => x === 'connect').length === connects; i++) await page.waitForTimeout(25);
        assert.equal(seen.filter(x => x === 'connect').length, connects + 1, c.name);
        assert.equal(await visible(page, 'logPanel'), false);
        s.status = statusReply('disconnected');
        await until(page, () => Home.connection.state === 'disconnected' || Home.connection.state === 'connecting');
        s.status = statusReply('error', { err: 'x' });
        await until(page, () => Home.connection.state === 'error');
        s.status = statusReply('disconnected');
        await until(page, () => Home.connection.state === 'disconnected');
      }
      // the log is one click away: the card opens it
      s.status = statusReply('error', { err: CASES[7].err });
      await until(page, () => document.querySelector('#errorCard .err-lead') !== null);
      await page.click('#errorCard .err-lead');
      await until(page, () => document.getElementById('logPanel').style.display === 'flex');
      assert.ok(seen.includes('log'));
      await context.close();
    });
  }
});

describe('against the real client', () => {
  test('the service unreachable: no connection, not a sign-in failure', async () => {
    const gone = await startSandbox({ env: { VELMO_SERVICE_API: 'http://127.0.0.1:9' } });
    try {
      const { page, context } = await openPage(browser, gone.base);
      await until(page, () => typeof Home === 'object');
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'error' && document.querySelector('#errorCard .err-lead') !== null, undefined, 30000);
      const c = await card(page);
      assert.equal(c.lead, 'Нет связи с сервером VELMO.', c.raw);
      assert.equal(c.next, 'Проверьте интернет и нажмите «Повторить».');
      assert.equal(await visible(page, 'logPanel'), false);
      await screenshot(page, 'failure-real-service-unreachable-ru');
      await context.close();
    } finally { await gone.stop(); }
  });

  test('no engine program: the engine is missing, not a file that could not be written', async () => {
    const bare = await startSandbox({ engine: false, env: { PATH: '/nonexistent' } });
    try {
      const { page, context } = await openPage(browser, bare.base, { lang: 'en' });
      await until(page, () => typeof Home === 'object');
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'error' && document.querySelector('#errorCard .err-lead') !== null, undefined, 30000);
      const c = await card(page);
      assert.equal(c.lead, 'The VPN engine is missing.', c.raw);
      assert.equal(c.retry, 'Retry');
      assert.equal(await visible(page, 'logPanel'), false);
      await screenshot(page, 'failure-real-no-engine-en');
      await context.close();
    } finally { await bare.stop(); }
  });
});
