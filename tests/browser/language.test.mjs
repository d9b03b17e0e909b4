// Language choice and switch, onboarding, and screenshots of every panel in both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, text, until, visible } from './harness.mjs';
import { openClient, pageTexts, sleep, statusReply } from './page2-helpers.mjs';

// The snapshot function's source, run inside the page: every text node and text attribute.
const snapSource = skipIds => `() => {
  const skip = ${JSON.stringify(skipIds)};
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (n.parentNode.nodeName === 'SCRIPT' || skip.includes(n.parentNode.id)) continue;
    out.push(n.nodeValue);
  }
  document.body.querySelectorAll('[placeholder],[title],[aria-label]').forEach(e => {
    for (const a of ['placeholder', 'title', 'aria-label']) if (e.hasAttribute(a)) out.push(a + '=' + e.getAttribute(a));
  });
  return out;
}`;
const langState = page => page.evaluate(() => [document.documentElement.lang, document.getElementById('langBtn').textContent]);

test('first start follows the browser language; a stored "lang" overrides it', async () => {
  for (const [locale, lang, want] of [['en-US', undefined, ['en', 'RU']], ['ru-RU', undefined, ['ru', 'EN']],
    ['de-DE', undefined, ['ru', 'EN']], ['ru-RU', 'en', ['en', 'RU']], ['en-US', 'xx', ['ru', 'EN']]]) {
    const c = await openClient({ locale, lang });
    try {
      await until(c.page, () => document.documentElement.lang && document.getElementById('langBtn').textContent);
      assert.deepEqual(await langState(c.page), want, locale + ' ' + lang);
      assert.equal(await text(c.page, 'statusLabel'), want[0] === 'en' ? 'Disconnected' : 'Отключён');
      assert.equal(await c.page.getAttribute('#gearBtn', 'title'), want[0] === 'en' ? 'Settings' : 'Настройки');
    } finally { await c.close(); }
  }
});

test('switching to English and back restores every static text exactly; the switch is stored', async () => {
  const c = await openClient({ api: { '/api/status': () => ({ json: statusReply('disconnected') }) } });
  try {
    const { page } = c;
    await sleep(1500);
    const skip = ['obTitle', 'obSub'];
    // One synchronous run in the page, so that no reply is rendered between the snapshots.
    const [ru, en, back] = await page.evaluate(f => {
      const snap = new Function('return (' + f + ')')();
      const a = snap(), btn = document.getElementById('langBtn');
      btn.click();
      const b = snap();
      btn.click();
      return [a, b, snap()];
    }, snapSource(skip));
    assert.deepEqual(back, ru);
    assert.equal(ru.length, en.length);
    const changed = ru.filter((t, i) => t !== en[i]);
    assert.ok(changed.length >= 90, 'most static texts change: ' + changed.length);
    for (const [ruText, enText] of [['Отключён', 'Disconnected'], ['Нажмите для подключения', 'Click to connect'],
      ['Telegram прокси', 'Telegram proxy'], ['Сайты напрямую', 'Direct sites'], ['Пропустить', 'Skip'],
      ['Стандартный', 'Standard'], ['Усиленный', 'Enhanced']]) {
      assert.ok(en.includes(enText), enText);
      assert.ok(!en.includes(ruText), ruText);
    }
    assert.ok(en.includes('placeholder=Describe the problem: won\'t connect, slow, error…'));
    assert.ok(en.includes('title=Statistics') && en.includes('title=Settings'));
    assert.ok(en.includes('Check availability of sites and services') && en.includes('Check availability of sites and services.'));
    await page.click('#langBtn');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en');
    assert.deepEqual(await langState(page), ['en', 'RU']);
    await page.click('#langBtn');
    assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'ru');
    assert.deepEqual(await langState(page), ['ru', 'EN']);
  } finally { await c.close(); }
});

test('switching while connected keeps the timer running and changes the captions at once', async () => {
  const c = await openClient({ clock: true, api: { '/api/status': () => ({ json: statusReply('connected') }) } });
  try {
    const { page } = c;
    await page.clock.runFor(1500);
    await until(page, () => document.getElementById('statusLabel').textContent === 'Подключено');
    await page.clock.runFor(5000);
    const t1 = await text(page, 'timer');
    await page.click('#langBtn');
    assert.equal(await text(page, 'statusLabel'), 'Connected');
    assert.equal(await text(page, 'statusSub'), 'Connection secured');
    assert.equal(await text(page, 'tgBtnLabel'), 'Telegram secured by VPN');
    await page.clock.runFor(3000);
    const t2 = await text(page, 'timer');
    assert.notEqual(t1, '00:00:00');
    assert.ok(t2 > t1, t1 + ' then ' + t2);
  } finally { await c.close(); }
});

test('switching with the settings panel open reloads the account card in the new language; closed: no request', async () => {
  let subCalls = 0;
  const c = await openClient({
    api: { '/api/subscription': () => { subCalls++; return { json: { tier: 'free', isActive: true } }; } },
  });
  try {
    const { page } = c;
    await page.click('#langBtn');
    await sleep(300);
    assert.equal(subCalls, 0);
    await page.click('#langBtn');
    await page.click('#gearBtn');
    await until(page, () => document.getElementById('subTier').textContent === 'Бесплатно');
    assert.equal(subCalls, 1);
    await page.evaluate(() => document.getElementById('langBtn').click());   // the panel covers the app bar
    await until(page, () => document.getElementById('subTier').textContent === 'Free');
    assert.equal(subCalls, 2);
    assert.equal(await text(page, 'buyProBtn'), 'Get Pro in Telegram');
    assert.equal(await text(page, 'saveSet'), 'Save');
  } finally { await c.close(); }
});

test('onboarding: three steps, "Начать" on the last with "Пропустить" invisible, stored, shown once', async () => {
  const c = await openClient({ onboarded: false, api: { '/api/status': () => ({ json: statusReply('error', { err: 'engine failed' }) }) } });
  try {
    const { page } = c;
    await until(page, () => document.getElementById('onboard').classList.contains('show'));
    // lies over the log panel
    await page.evaluate(() => LogPanel.showLog());
    await until(page, () => document.getElementById('logPanel').style.display === 'flex');
    assert.equal(await page.evaluate(() => document.elementFromPoint(210, 390).closest('#onboard') !== null), true);
    const step = () => page.evaluate(() => [document.getElementById('obTitle').textContent, document.getElementById('obNext').textContent,
      getComputedStyle(document.getElementById('obSkip')).visibility, document.querySelectorAll('.ob-dot.on').length,
      Array.from(document.querySelectorAll('.ob-dot')).findIndex(d => d.classList.contains('on'))]);
    assert.deepEqual(await step(), ['Добро пожаловать', 'Далее', 'visible', 1, 0]);
    await page.click('#obNext');
    assert.deepEqual(await step(), ['Профили соединения', 'Далее', 'visible', 1, 1]);
    await page.click('#langBtn').catch(() => {});   // covered by the overlay: not reachable
    await page.evaluate(() => document.getElementById('langBtn').click());
    assert.deepEqual(await step(), ['Connection profiles', 'Next', 'visible', 1, 1]);
    await page.evaluate(() => document.getElementById('langBtn').click());
    await page.click('#obNext');
    assert.deepEqual(await step(), ['Всё готово!', 'Начать', 'hidden', 1, 2]);
    await sleep(400);   // the dots' transition
    await screenshot(page, 'onboarding-ru-step3');
    await page.click('#obNext');
    assert.equal(await page.evaluate(() => document.getElementById('onboard').classList.contains('show')), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('onboarded')), '1');
    await page.reload();
    await sleep(800);
    assert.equal(await page.evaluate(() => document.getElementById('onboard').classList.contains('show')), false);
  } finally { await c.close(); }

  const d = await openClient({ onboarded: false });
  try {
    await until(d.page, () => document.getElementById('onboard').classList.contains('show'));
    await d.page.click('#obSkip');
    assert.equal(await d.page.evaluate(() => localStorage.getItem('onboarded')), '1');
    assert.equal(await visible(d.page, 'onboard'), false);
  } finally { await d.close(); }
});

// ------------------------------------------------------------------------- screenshots

const SERVERS = [
  { id: 'nl-1', country: 'Netherlands', countryCode: 'NL', city: 'Amsterdam', host: '10.0.0.1', isRecommended: true, tier: 'free' },
  { id: 'de-1', country: 'Germany', countryCode: 'DE', city: 'Frankfurt', host: '10.0.0.2', isRecommended: false, tier: 'pro' },
  { id: 'fi-1', country: 'Finland', countryCode: 'FI', city: 'Helsinki', host: '10.0.0.3', isRecommended: false, tier: 'pro' },
  { id: 'pl-1', country: 'Poland', countryCode: 'PL', city: 'Warsaw', host: '10.0.0.4', isRecommended: false, tier: 'pro' },
];
const PINGS = { '10.0.0.1': 38, '10.0.0.2': 142, '10.0.0.3': 61, '10.0.0.4': 271 };
const STATS = {
  month: 'Декабрь 2026', monthDownBytes: 3.4 * 1073741824, monthUpBytes: 412 * 1048576,
  sessions: Array.from({ length: 7 }, (_, i) => ({ startedAt: '2026-12-' + String(14 - i).padStart(2, '0') + 'T1' + i + ':2' + i + ':00Z',
    duration: [3661, 59, 754, 7322, 60, 1500, 45][i], upBytes: [5e6, 2e4, 8e6, 9e7, 1e3, 3e6, 700][i], downBytes: [9e7, 3e5, 1e8, 2e9, 4e3, 5e7, 900][i] })),
};
const DIAG = {
  checks: [
    { title: 'Интернет', sub: 'Доступность сети', status: 'ok', detail: '41 мс' },
    { title: 'DNS', sub: 'Разрешение имён', status: 'ok', detail: '3 мс' },
    { title: 'VPN-туннель', sub: 'Трафик вне России', status: 'warn', detail: 'VPN не подключён' },
    { title: 'Сервер', sub: 'Пинг velmovpn.com', status: 'fail', detail: 'Сервер недоступен' },
    { title: 'Скорость', sub: 'Загрузка 1 МБ', status: 'running', detail: '' },
    { title: 'DNS-утечка', sub: 'Нет утечки', status: 'pending', detail: '' },
  ],
  running: true,
};
const SERVICES = { services: [['YouTube', true, 143], ['Instagram', false, 6000], ['Facebook', true, 212], ['X (Twitter)', false, 6001],
  ['Discord', true, 98], ['Telegram', true, 77], ['ChatGPT', true, 301], ['Spotify', true, 188]].map(([name, ok, ms]) => ({ name, ok, ms })) };

test('screenshots of every panel in both languages', async () => {
  for (const lang of ['ru', 'en']) {
    const c = await openClient({
      lang,
      api: {
        '/api/status': () => ({ json: statusReply('connected', { protocol: 'hq', maskId: 'sber', maskName: 'Сбербанк', maskCountryCode: 'RU' }) }),
        '/api/connect': () => ({ status: 202, body: '' }),
        '/api/disconnect': () => ({ status: 202, body: '' }),
        '/api/servers': () => ({ json: SERVERS }),
        '/api/server-ping': req => ({ json: { ms: PINGS[new URL(req.url()).searchParams.get('host')] ?? -1 } }),
        '/api/stats': () => ({ json: STATS }),
        '/api/diagnostics': req => req.method() === 'POST' ? { status: 202, body: '' } : { json: DIAG },
        '/api/services-check': () => ({ json: SERVICES }),
        '/api/updates': () => ({ json: { available: true, changes: 'Быстрее подключение', url: 'https://velmovpn.com/dl', version: '3.12' } }),
        '/api/ip': () => ({ json: { loading: false, current: { ip: '203.0.113.77', city: 'Amsterdam', country: 'Netherlands', countryCode: 'NL', isp: 'Example B.V.' } } }),
        '/api/traffic': () => ({ json: { uplinkBps: 2048, downlinkBps: 1572864, uplinkTotal: 5e6, downlinkTotal: 9e7 } }),
      },
    });
    try {
      const { page } = c;
      await until(page, () => document.getElementById('serverLabel').textContent.includes('ms'));
      await sleep(600);
      await screenshot(page, `${lang}-home`);
      const shots = [
        ['protoChip', 'protoPanel', 'protoClose'], ['serverPill', 'serverPanel', 'serverClose'], ['maskChip', 'maskPanel', 'maskClose'],
        ['gearBtn', 'settingsPanel', 'setClose'], ['statsBtn', 'statsPanel', 'statsClose'],
      ];
      for (const [open, panel, close] of shots) {
        await page.click('#' + open);
        await until(page, id => document.getElementById(id).style.display === 'flex', panel);
        await sleep(700);
        await screenshot(page, `${lang}-${panel}`);
        if (panel === 'settingsPanel') {
          await page.$eval('#setBody', e => { e.scrollTop = e.scrollHeight; });
          await sleep(200);
          await screenshot(page, `${lang}-settingsPanel-bottom`);
        }
        await page.click('#' + close);
      }
      for (const [row, panel, close] of [['openSplit', 'splitPanel', 'splitClose'], ['openSupport', 'supportPanel', 'supportClose'],
        ['openDiag', 'diagPanel', 'diagClose'], ['openServices', 'servicesPanel', 'servicesClose']]) {
        await page.click('#gearBtn');
        await page.click('#' + row);
        await until(page, id => document.getElementById(id).style.display === 'flex', panel);
        await sleep(900);
        await screenshot(page, `${lang}-${panel}`);
        await page.click('#' + close);
        // back leads to the settings panel it was opened from
        await until(page, () => document.getElementById('settingsPanel').style.display === 'flex');
        await page.click('#setClose');
      }
      await page.click('#gearBtn');
      await page.click('#linkTgBtn');
      await until(page, () => document.getElementById('linkModal').classList.contains('show'));
      await screenshot(page, `${lang}-linkModal`);
      await page.click('#linkCloseBtn');
      await page.click('#setClose');
      await page.evaluate(() => Lang.startOnboarding.call(null, localStorage.removeItem('onboarded')));
      await sleep(500);
      await screenshot(page, `${lang}-onboarding`);
      assert.deepEqual(c.consoleErrors, []);
    } finally { await c.close(); }
  }
});
