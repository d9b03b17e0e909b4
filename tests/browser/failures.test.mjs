// A failed connect as a user meets it: the home card leads with what broke, then what to do, and
// has its own Retry; the raw log opens only when asked for. The page explains a failure by the
// kind the client sends beside its text ("errorKind"), never by the text: a sign-in that could not
// reach the service is a connection problem, a missing engine is not a file that could not be
// written, and a kind the page does not know shows the text itself. Against scripted replies for
// every kind, and against the real client for the service being unreachable and the engine
// missing, in Russian and English.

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
  { name: 'no-connection', kind: 'service-unreachable', err: `конфиг: auth: POST "${SERVICE}/api/v1/auth/register": Couldn't connect to server`,
    ru: ['Нет связи с сервером VELMO.', 'Проверьте интернет и нажмите «Повторить».'],
    en: ['No connection to the VELMO server.', 'Check your internet connection and press “Retry”.'] },
  { name: 'config-unreachable', kind: 'service-unreachable', err: `конфиг: GET "${SERVICE}/api/v1/config": Operation timed out after 8000 milliseconds`,
    ru: ['Нет связи с сервером VELMO.', 'Проверьте интернет и нажмите «Повторить».'],
    en: ['No connection to the VELMO server.', 'Check your internet connection and press “Retry”.'] },
  { name: 'service-error', kind: 'service-error', err: 'конфиг: /api/v1/config 500',
    ru: ['Сервер VELMO ответил ошибкой.', 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.'],
    en: ['The VELMO server answered with an error.', 'Press “Retry” in a minute; if it fails again, write to support.'] },
  { name: 'sign-in-refused', kind: 'service-error', err: 'конфиг: auth: register: status 401',
    ru: ['Сервер VELMO ответил ошибкой.', 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.'],
    en: ['The VELMO server answered with an error.', 'Press “Retry” in a minute; if it fails again, write to support.'] },
  { name: 'no-engine', kind: 'engine-missing', err: 'write sing-box: this build carries no engine; set VELMO_ENGINE to an engine program',
    ru: ['VPN-движок не найден.', 'Переустановите VELMO.'], en: ['The VPN engine is missing.', 'Reinstall VELMO.'] },
  { name: 'engine-not-on-path', kind: 'engine-missing', err: 'write sing-box: sing-box not found: install sing-box or set VELMO_ENGINE to the engine program',
    ru: ['VPN-движок не найден.', 'Переустановите VELMO.'], en: ['The VPN engine is missing.', 'Reinstall VELMO.'] },
  { name: 'disk', kind: 'write-failed', err: 'write config: No space left on device',
    ru: ['Не удалось записать файлы VELMO.', 'Освободите место на диске и нажмите «Повторить».'],
    en: ["Could not write VELMO's files.", 'Free some disk space and press “Retry”.'] },
  { name: 'engine-refused-config', kind: 'engine-refused', err: 'sing-box exited: exit status 1 | log: /x/vpn.log',
    ru: ['VPN-движок не принял настройки подключения.', 'Выберите другой протокол или сервер и нажмите «Повторить».'],
    en: ['The VPN engine refused the connection settings.', 'Choose another protocol or server and press “Retry”.'] },
  { name: 'port-timeout', kind: 'engine-timeout', err: 'порт 2080 не открылся за 25с.\nlog tail',
    ru: ['VPN-движок не ответил вовремя.', 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.'],
    en: ['The VPN engine did not respond in time.', 'Press “Retry”; if it fails again, restart VELMO.'] },
  { name: 'drop-then-failed-reconnect', kind: 'dropped', err: 'Соединение потеряно. Нажмите кнопку для повторного подключения.',
    ru: ['Соединение оборвалось, и переподключиться не удалось.', 'Проверьте интернет и нажмите «Повторить».'],
    en: ['The connection dropped and reconnecting failed.', 'Check your internet connection and press “Retry”.'] },
];

// The kinds the client sends that no case above covers, with their sentences.
CASES.push(
  { name: 'no-config', kind: 'service-no-config', err: 'конфиг: empty config',
    ru: ['Сервер VELMO не выдал настройки подключения.', 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.'],
    en: ['The VELMO server did not send the connection settings.', 'Press “Retry” in a minute; if it fails again, write to support.'] },
  { name: 'params-refused', kind: 'params-refused', err: 'параметры сервиса отклонены: vless uuid is not a UUID',
    ru: ['Сервер VELMO выдал неверные настройки подключения.', 'Выберите другой сервер или протокол и нажмите «Повторить»; если не выйдет — напишите в поддержку.'],
    en: ['The VELMO server sent faulty connection settings.', 'Choose another server or protocol and press “Retry”; if it fails again, write to support.'] },
  { name: 'config-stale', kind: 'config-stale', err: 'устаревший конфиг: no outbound for this engine',
    ru: ['Настройки устарели.', 'Перезапустите VELMO.'], en: ['The settings are out of date.', 'Restart VELMO.'] },
  { name: 'engine-start-failed', kind: 'engine-start-failed', err: 'start failed: Permission denied',
    ru: ['Не удалось запустить VPN-движок.', 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.'],
    en: ['Could not start the VPN engine.', 'Press “Retry”; if it fails again, restart VELMO.'] },
  { name: 'port-busy', kind: 'port-busy', err: 'порт 2080 занят другой программой',
    ru: ['Порт VPN занят другой программой.', 'Закройте её и нажмите «Повторить».'],
    en: ['The VPN port is taken by another program.', 'Close it and press “Retry”.'] },
  { name: 'proxy-unset', kind: 'proxy-unset', err: 'system proxy: gsettings set failed',
    ru: ['Не удалось настроить системный прокси.', 'Нажмите «Повторить»; если не выйдет — перезапустите сеанс рабочего стола.'],
    en: ['The system proxy could not be set.', 'Press “Retry”; if it fails again, restart your desktop session.'] },
  { name: 'engine-stopped', kind: 'engine-stopped', err: 'sing-box остановился неожиданно: exit status 2',
    ru: ['VPN-движок неожиданно остановился.', 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.'],
    en: ['The VPN engine stopped unexpectedly.', 'Press “Retry”; if it fails again, restart VELMO.'] },
  // the kind decides, not the text: a text that reads like one failure with the kind of another
  { name: 'kind-over-text', kind: 'engine-missing', err: `конфиг: GET "${SERVICE}/api/v1/config": Couldn't connect to server`,
    ru: ['VPN-движок не найден.', 'Переустановите VELMO.'], en: ['The VPN engine is missing.', 'Reinstall VELMO.'] },
);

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
        s.status = statusReply('error', { err: c.err, errorKind: c.kind });
        await until(page, e => store.state.error === e && document.querySelector('#errorCard .err-lead') !== null, c.err);
        assert.deepEqual(await card(page), { lead: c[lang][0], next: c[lang][1], retry: lang === 'ru' ? 'Повторить' : 'Retry', raw: c.err }, c.name);
        await page.waitForTimeout(1300);   // a poll later the log is still closed
        assert.equal(await visible(page, 'logPanel'), false, c.name + ': the log opened by itself');
        if (['no-connection', 'no-engine', 'drop-then-failed-reconnect', 'params-refused', 'proxy-unset'].includes(c.name)) {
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
      s.status = statusReply('error', { err: CASES[7].err, errorKind: CASES[7].kind });
      await until(page, () => document.querySelector('#errorCard .err-lead') !== null);
      await page.click('#errorCard .err-lead');
      await until(page, () => document.getElementById('logPanel').style.display === 'flex');
      assert.ok(seen.includes('log'));
      await context.close();
    });
  }
});

describe('a kind the page does not know', () => {
  for (const [lang, hint] of [['ru', ' (нажмите для лога)'], ['en', ' (click for the log)']]) {
    test(`shows the text itself with the log hint and Retry, as does a text with no kind (${lang})`, async () => {
      const s = { status: statusReply('disconnected') };
      const { page, context } = await openPage(browser, sandbox.base, {
        lang,
        beforeLoad: p => scriptApi(p, { '/api/status': () => ({ json: s.status }), '/api/log': () => ({ body: 'engine log' }) }),
      });
      for (const [err, kind] of [['engine: a failure of a kind to come', 'some-later-kind'], ['engine: no kind at all', undefined]]) {
        s.status = statusReply('error', { err, errorKind: kind });
        await until(page, e => store.state.error === e, err);
        assert.deepEqual(await page.evaluate(() => ({
          text: document.querySelector('#errorCard .err-text')?.textContent,
          lead: document.querySelector('#errorCard .err-lead'),
          retry: document.querySelector('#errorCard .err-retry')?.textContent,
        })), { text: err + hint, lead: null, retry: lang === 'ru' ? 'Повторить' : 'Retry' });
        // the engine's log is where such a failure is told
        await page.click('#errorCard .err-text');
        await until(page, () => document.getElementById('logContent').textContent === 'engine log');
        await page.keyboard.press('Escape');
        s.status = statusReply('disconnected');
        await until(page, () => Home.connection.state === 'disconnected');
      }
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
