// What a person meets when things go wrong or when they use the keyboard: the client that stops
// answering (and comes back), a manual retry after an automatic reconnect, a server list read
// while the service was down, an account whose plan cannot be read, failures that are not the
// engine's (the log panel shows the failure itself), failures told in one sentence with the raw
// text under "Details", Escape and focus for every layer, and cancelling a connect.
//
// The page is served by the real client; the test answers the requests whose replies it needs
// to choose, in both languages where texts are involved.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, scriptApi, screenshot, startSandbox, text, until, visible, waitFor, useSandboxAndBrowser } from './harness.mjs';
import { statusReply } from './page2-helpers.mjs';

const shared = useSandboxAndBrowser();

const STAND_IN_SERVERS = [{ city: 'Amsterdam', country: 'Netherlands', countryCode: 'NL', host: 'nl.fallback.example', id: 'nl-1', isRecommended: true }];
const SERVICE_SERVERS = [
  { id: 'nl-1', city: 'Amsterdam', country: 'Netherlands', countryCode: 'NL', host: 'nl.example', isRecommended: true, tier: 'free' },
  { id: 'de-1', city: 'Frankfurt', country: 'Germany', countryCode: 'DE', host: 'de.example', isRecommended: false, tier: 'pro' },
];
const STAND_IN_SUBSCRIPTION = { expiresAt: null, isActive: true, tier: 'free', trialEndsAt: null };

// A page whose replies the test decides through `s`.
async function openScripted(lang, overrides = {}, pageOptions = {}) {
  const s = {
    status: { status: 'disconnected', err: '', maskName: 'Авто', maskCountryCode: '', maskId: 'auto', protocol: 'auto', reconnectAttempt: 0 },
    statusDown: false,
    servers: SERVICE_SERVERS,
    settings: { selectedServerId: '', selectedServerHost: '' },
    subscription: { tier: 'pro', isActive: true, days: 20, expiresAt: '2030-01-01T00:00:00Z', devices: { used: 1, limit: 3 }, linked: true },
    log: 'engine log line\nFATAL from the engine\n',
    ...overrides,
  };
  let seen;
  const opened = await openPage(shared.browser, shared.sandbox.base, {
    lang,
    ...pageOptions,
    beforeLoad: async page => {
      seen = await scriptApi(page, {
        '/api/status': () => (s.statusDown === 'refused' ? { status: 403, body: 'forbidden' } : s.statusDown ? 'abort' : { json: s.status }),
        '/api/ip': req => (req.method() === 'POST' ? { status: 202, body: '' } : { json: { loading: false } }),
        '/api/servers': () => ({ json: s.servers }),
        '/api/settings': req => (req.method() === 'GET' ? { json: s.settings } : { status: 200, body: '' }),
        '/api/server-ping': () => ({ json: { ms: 42 } }),
        '/api/subscription': () => (s.subscription === 'abort' ? 'abort' : { json: s.subscription }),
        '/api/log': () => ({ body: s.log }),
        '/api/connect': () => ({ status: 202, body: '' }),
        '/api/disconnect': () => ({ status: 202, body: '' }),
        '/api/updates': () => ({ json: { available: false } }),
        '/api/stats': () => ({ json: { month: 'Декабрь 2026', monthUpBytes: 0, monthDownBytes: 0, sessions: [] } }),
      });
    },
  });
  await until(opened.page, () => typeof Home === 'object' && store.state.status.status !== undefined);
  return { ...opened, s, seen: () => seen };
}
const count = (seen, p, method) => seen().filter(r => r.path === p && (!method || r.method === method)).length;

const L = {
  ru: { gone: 'VELMO не запущен', goneSub: 'Запустите VELMO и откройте его окно из трея.', connecting: 'Устанавливаем соединение…',
    attempt: 'Переподключение… попытка 2', plan: 'Тариф сейчас неизвестен', details: 'Подробнее', disconnected: 'Отключён' },
  en: { gone: 'VELMO is not running', goneSub: 'Start VELMO and open its window from the tray.', connecting: 'Establishing connection…',
    attempt: 'Reconnect… attempt 2', plan: 'Plan unknown for now', details: 'Details', disconnected: 'Disconnected' },
};

describe('the client stops answering', () => {
  for (const lang of ['ru', 'en']) {
    test(`after several failed polls the page says VELMO is not running, and recovers by itself (${lang})`, async () => {
      const { page, context, s, seen } = await openScripted(lang, { status: { ...statusOf('connected') } });
      await until(page, () => Home.connection.state === 'connected');
      s.statusDown = true;
      await until(page, () => Home.connection.state === 'gone', undefined, 10000);
      assert.ok((await page.evaluate(() => Home.connection.failedPolls)) >= 3);
      assert.equal(await text(page, 'statusLabel'), L[lang].gone);
      assert.equal(await text(page, 'statusSub'), L[lang].goneSub);
      assert.equal(await visible(page, 'trafficStats'), false);
      assert.equal(await page.evaluate(() => document.getElementById('screen').classList.contains('connected')), false);
      assert.equal(await text(page, 'timer'), '00:00:00');
      await screenshot(page, `client-gone-${lang}`);
      // The power button rests: nothing is posted to a client that is not there.
      const connects = count(seen, '/api/connect');
      await page.click('#powerWrap');
      await page.waitForTimeout(200);
      assert.equal(count(seen, '/api/connect'), connects);
      assert.equal(await page.evaluate(() => Home.connection.state), 'gone');
      // The client answers again: its state shows at once and the server list is read again.
      const serverLoads = count(seen, '/api/servers');
      s.statusDown = false;
      s.status = statusOf('disconnected');
      await until(page, () => Home.connection.state === 'disconnected', undefined, 10000);
      assert.equal(await text(page, 'statusLabel'), L[lang].disconnected);
      await waitFor('the server list to be read again', () => count(seen, '/api/servers') > serverLoads);
      await context.close();
    });
  }

  for (const lang of ['ru', 'en']) {
    test(`a client that refuses this window's token was started anew: the page says where its window is (${lang})`, async () => {
      const { page, context, s, seen } = await openScripted(lang);
      s.statusDown = 'refused';
      await until(page, () => Home.connection.state === 'refused', undefined, 10000);
      assert.equal(await text(page, 'statusLabel'), lang === 'ru' ? 'VELMO перезапущен' : 'VELMO was restarted');
      assert.equal(await text(page, 'statusSub'), lang === 'ru' ? 'Откройте окно VELMO из трея.' : 'Open the VELMO window from the tray.');
      const connects = count(seen, '/api/connect');
      await page.click('#powerWrap');
      await page.waitForTimeout(200);
      assert.equal(count(seen, '/api/connect'), connects);
      await context.close();
    });
  }

  test('one failed poll alone changes nothing', async () => {
    const { page, context, s, seen } = await openScripted('ru', { status: statusOf('connected') });
    await until(page, () => Home.connection.state === 'connected');
    const polls = count(seen, '/api/status');
    s.statusDown = true;
    await waitFor('one failed poll', () => count(seen, '/api/status') > polls);
    s.statusDown = false;
    await waitFor('two more polls', () => count(seen, '/api/status') > polls + 2);
    assert.equal(await page.evaluate(() => Home.connection.state), 'connected');
    assert.equal(await page.evaluate(() => Home.connection.failedPolls), 0);
    await context.close();
  });
});

const statusOf = statusReply;   // one status reply as the client writes it

describe('a manual retry after a failed automatic reconnect', () => {
  for (const lang of ['ru', 'en']) {
    test(`shows the ordinary connecting text, while the client's own reconnect shows its attempt (${lang})`, async () => {
      const { page, context, s } = await openScripted(lang, {
        status: statusOf('error', { err: 'Соединение потеряно. Нажмите кнопку для повторного подключения.', errorKind: 'dropped', reconnectAttempt: 2 }),
      });
      await until(page, () => Home.connection.state === 'error');
      // The user retries from the card: the client still counts the earlier attempts.
      await until(page, () => document.querySelector('#errorCard .err-retry') !== null);
      s.status = statusOf('connecting', { reconnectAttempt: 2 });
      await page.click('#errorCard .err-retry');
      await page.waitForTimeout(1200);   // several polls while connecting
      assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
      assert.equal(await text(page, 'statusSub'), L[lang].connecting);
      // A reconnect the client started itself (no click) names its attempt.
      s.status = statusOf('error', { err: 'sing-box остановился неожиданно: exit status 2', errorKind: 'engine-stopped', reconnectAttempt: 2 });
      await until(page, () => Home.connection.state === 'error');
      s.status = statusOf('connecting', { reconnectAttempt: 2 });
      await until(page, t => document.getElementById('statusSub').textContent === t, L[lang].attempt);
      await context.close();
    });
  }
});

describe('the server list', () => {
  test('read while the service was down is read again once it answers; the pill never names another server than a connect uses', async () => {
    const { page, context, s, seen } = await openScripted('ru', {
      servers: STAND_IN_SERVERS,
      settings: { selectedServerId: 'de-1', selectedServerHost: 'de.example' },
    });
    // The stored choice is not in the stand-in list: the pill names the stored host, not Amsterdam.
    await until(page, () => document.getElementById('serverLabel').textContent.startsWith('de.example'));
    assert.equal(await page.evaluate(() => Pickers.picks.listRead), false);
    // The service answers again: opening the panel reads the list anew and shows it.
    s.servers = SERVICE_SERVERS;
    const loads = count(seen, '/api/servers');
    await page.click('#serverPill');
    await waitFor('the list to be read again', () => count(seen, '/api/servers') > loads);
    await until(page, () => document.querySelectorAll('#serverList .srv-opt').length === 3);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#serverList .srv-opt .set-item-title')].map(e => e.textContent)),
      ['Авто', 'Amsterdam', 'Frankfurt']);
    await until(page, () => document.getElementById('serverLabel').textContent.startsWith('Frankfurt'));
    assert.equal(await page.evaluate(() => Pickers.picks.listRead), true);
    await page.keyboard.press('Escape');
    await context.close();
  });

  test('a stand-in list is read again when the connection is made', async () => {
    const { page, context, s, seen } = await openScripted('ru', { servers: STAND_IN_SERVERS });
    await until(page, () => document.getElementById('serverLabel').textContent.startsWith('Amsterdam'));
    const loads = count(seen, '/api/servers');
    s.servers = SERVICE_SERVERS;
    s.settings = { selectedServerId: 'de-1', selectedServerHost: 'de.example' };
    s.status = statusOf('connected');
    await waitFor('the list to be read again', () => count(seen, '/api/servers') > loads);
    await until(page, () => document.getElementById('serverLabel').textContent.startsWith('Frankfurt'));
    await context.close();
  });
});

describe('the account card while the service cannot be reached', () => {
  for (const lang of ['ru', 'en']) {
    test(`says the plan is unknown instead of "Free" (${lang})`, async () => {
      const { page, context, s } = await openScripted(lang, { subscription: STAND_IN_SUBSCRIPTION });
      await page.click('#gearBtn');
      await until(page, t => document.getElementById('subTier').textContent === t, L[lang].plan);
      assert.equal(await visible(page, 'buyProBtn'), false);
      assert.equal(await visible(page, 'linkTgBtn'), false);
      assert.ok((await text(page, 'subMeta')).length > 0);
      await screenshot(page, `plan-unknown-${lang}`);
      // No answer at all: the same.
      s.subscription = 'abort';
      await page.keyboard.press('Escape');
      await page.click('#gearBtn');
      await page.waitForTimeout(300);
      assert.equal(await text(page, 'subTier'), L[lang].plan);
      // The service answers again: the Pro plan shows.
      s.subscription = { tier: 'pro', isActive: true, days: 20, expiresAt: '2030-01-01T00:00:00Z', devices: { used: 1, limit: 3 }, linked: true };
      await page.keyboard.press('Escape');
      await page.click('#gearBtn');
      await until(page, () => document.getElementById('subTier').textContent.startsWith('Pro'));
      assert.equal(await visible(page, 'buyProBtn'), true);
      await context.close();
    });
  }
});

describe('failures told for a person', () => {
  const CASES = [
    { kind: 'service-error', err: 'конфиг: auth: register: status 401', ru: 'Сервер VELMO ответил ошибкой.', en: 'The VELMO server answered with an error.', engine: false },
    { kind: 'service-unreachable', err: "конфиг: /api/v1/config: Couldn't connect to server", ru: 'Нет связи с сервером VELMO.', en: 'No connection to the VELMO server.', engine: false },
    { kind: 'service-no-config', err: 'конфиг: empty config', ru: 'Сервер VELMO не выдал настройки подключения.', en: 'The VELMO server did not send the connection settings.', engine: false },
    { kind: 'write-failed', err: 'write config: disk full', ru: 'Не удалось записать файлы VELMO.', en: "Could not write VELMO's files.", engine: false },
    { kind: 'engine-refused', err: 'sing-box exited: exit status 1 | log: /x/vpn.log', ru: 'VPN-движок не принял настройки подключения.', en: 'The VPN engine refused the connection settings.', engine: true },
    { kind: 'engine-timeout', err: 'порт 2080 не открылся за 25с.\nlog tail', ru: 'VPN-движок не ответил вовремя.', en: 'The VPN engine did not respond in time.', engine: true },
  ];
  for (const lang of ['ru', 'en']) {
    test(`known kinds lead with one sentence, the raw text under "Details"; the log panel shows a failure that is not the engine's (${lang})`, async () => {
      const { page, context, s, seen } = await openScripted(lang);
      for (const c of CASES) {
        s.status = statusOf('error', { err: c.err, errorKind: c.kind });
        await until(page, () => Home.connection.state === 'error' && store.state.error !== '');
        await until(page, e => store.state.error === e, c.err);
        assert.equal(await visible(page, 'logPanel'), false, 'the log opened by itself');
        await page.evaluate(() => LogPanel.showLog());
        await until(page, () => document.getElementById('logPanel').style.display === 'flex');
        const logs = count(seen, '/api/log');
        await page.evaluate(() => LogPanel.loadLog());
        await page.waitForTimeout(100);
        const shown = await text(page, 'logContent');
        if (c.engine) {
          assert.equal(shown, s.log, c.err);
          assert.ok(count(seen, '/api/log') > logs);
        } else {
          assert.equal(shown, c.err, 'the failure itself, not the engine log');
        }
        await page.keyboard.press('Escape');
        assert.equal(await visible(page, 'logPanel'), false);
        const card = await page.evaluate(() => ({
          lead: document.querySelector('#errorCard .err-lead').textContent,
          summary: document.querySelector('#errorCard summary').textContent,
          raw: document.querySelector('#errorCard .err-raw').textContent,
          open: document.querySelector('#errorCard details').open,
          title: document.getElementById('errorCard').title,
        }));
        assert.equal(card.lead, c[lang]);
        assert.equal(card.summary, L[lang].details);
        assert.equal(card.raw, c.err);
        assert.equal(card.title, c.err);
        assert.equal(card.open, false);
        // "Details" opens the raw text in place; it does not open the log panel.
        await page.click('#errorCard summary');
        assert.equal(await page.evaluate(() => document.querySelector('#errorCard details').open), true);
        assert.equal(await visible(page, 'logPanel'), false);
        if (c === CASES[0]) await screenshot(page, `error-readable-${lang}`);
        s.status = statusOf('disconnected');
        await until(page, () => Home.connection.state === 'disconnected');
      }
      await context.close();
    });
  }

  test('the sentence follows a language switch', async () => {
    const { page, context } = await openScripted('ru', { status: statusOf('error', { err: 'конфиг: auth: register: status 401', errorKind: 'service-error' }) });
    await until(page, () => document.querySelector('#errorCard .err-lead') !== null);
    await page.click('#langBtn');
    assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-lead').textContent), 'The VELMO server answered with an error.');
    assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-retry').textContent), 'Retry');
    await context.close();
  });
});

describe('keyboard: Escape, focus and the tab order', () => {
  test('every panel: opening moves the focus in and hides the home screen from the tab order; Escape closes and gives the focus back', async () => {
    const { page, context } = await openScripted('ru');
    for (const [opener, panel] of [['gearBtn', 'settingsPanel'], ['statsBtn', 'statsPanel'], ['protoChip', 'protoPanel'],
      ['serverPill', 'serverPanel'], ['maskChip', 'maskPanel']]) {
      await page.focus('#' + opener);
      await page.keyboard.press('Enter');
      await until(page, id => document.getElementById(id).style.display === 'flex', panel);
      await until(page, id => document.getElementById(id).contains(document.activeElement), panel);
      assert.equal(await page.evaluate(() => document.getElementById('screen').inert), true, panel);
      // Tabbing stays inside the panel.
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        assert.ok(await page.evaluate(id => document.getElementById(id).contains(document.activeElement) || document.activeElement === document.body, panel), panel + ' lets the focus out');
      }
      await page.keyboard.press('Escape');
      await until(page, id => document.getElementById(id).style.display === 'none', panel);
      await until(page, id => document.activeElement && document.activeElement.id === id, opener);
      assert.equal(await page.evaluate(() => document.getElementById('screen').inert), false);
    }
    await context.close();
  });

  test('a panel opened from the settings panel, the log panel, the link-code dialog and onboarding close with Escape', async () => {
    const { page, context } = await openScripted('ru', {}, { onboarded: false });
    // onboarding first: it lies over everything and holds the focus
    await until(page, () => document.getElementById('onboard').classList.contains('show'));
    await until(page, () => document.getElementById('onboard').contains(document.activeElement));
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('onboard').classList.contains('show')), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('onboarded')), '1');

    await page.click('#gearBtn');
    await page.click('#openDiag');
    await until(page, () => document.getElementById('diagPanel').style.display === 'flex');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'diagPanel'), false);
    assert.equal(await visible(page, 'settingsPanel'), true, 'back leads to the panel it was opened from');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'settingsPanel'), false);

    await page.evaluate(() => LogPanel.showLog());
    await until(page, () => document.getElementById('logPanel').contains(document.activeElement));
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'logPanel'), false);

    await page.evaluate(() => document.getElementById('linkModal').classList.add('show'));
    await until(page, () => document.getElementById('linkModal').contains(document.activeElement));
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('linkModal').classList.contains('show')), false);
    await context.close();
  });

  test('hidden controls are out of the tab order', async () => {
    const { page, context } = await openScripted('ru');
    // Tab through the home screen: every stop is a visible control of the home screen.
    const stops = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      stops.push(await page.evaluate(() => {
        const a = document.activeElement;
        return { id: a.id || a.className, home: document.getElementById('screen').contains(a), shown: a.getClientRects().length > 0 };
      }));
    }
    for (const s of stops) if (s.id !== '' && s.id !== undefined) assert.ok(s.home && s.shown, JSON.stringify(stops));
    await context.close();
  });
});

describe('cancelling a connect', () => {
  test('Escape while connecting cancels it; Escape with a panel open only closes the panel', async () => {
    const { page, context, s, seen } = await openScripted('ru');
    await page.click('#powerWrap');
    s.status = statusOf('connecting');
    await until(page, () => store.state.status.status === 'connecting');
    await page.click('#gearBtn');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, 'settingsPanel'), false);
    assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
    assert.equal(count(seen, '/api/disconnect', 'POST'), 0);
    await page.keyboard.press('Escape');
    await waitFor('the disconnect request', () => count(seen, '/api/disconnect', 'POST') === 1);
    assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
    assert.equal(await text(page, 'statusLabel'), 'Отключён');
    s.status = statusOf('disconnected');
    await until(page, () => !Home.connection.disconnecting);
    await context.close();
  });
});

describe('the client ended', () => {
  test('the page says to start it and open its own window from the tray, the one way back after a restart (ru, en)', async () => {
    const sandbox = await startSandbox();
    const browser = await launchBrowser();
    try {
      const { page } = await openPage(browser, sandbox.base);
      await until(page, () => typeof Home === 'object' && Home.connection.prevPollStatus === 'disconnected');
      process.kill(-sandbox.client.pid, 'SIGKILL');
      await until(page, () => Home.connection.state === 'gone', undefined, 15000);
      assert.equal(await text(page, 'statusSub'), 'Запустите VELMO и откройте его окно из трея.');
      await page.click('#langBtn');
      assert.equal(await text(page, 'statusSub'), 'Start VELMO and open its window from the tray.');
      await screenshot(page, 'client-gone-real-en');
    } finally {
      await browser.close();
      await sandbox.stop();
    }
  });
});
