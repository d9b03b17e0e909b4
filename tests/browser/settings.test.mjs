// The settings panel, the account card, Telegram linking, the domain tunnel and support sheets and
// the update check, against the real client and the stand-in service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, text, until, visible } from './harness.mjs';
import { bodyOf, collect, openClient, readAppFile, sleep, statusReply } from './page2-helpers.mjs';

const panelShown = id => document.getElementById(id).style.display === 'flex';

test('switches follow the record; saving keeps server, host and protocol and stores the status\'s mask', async () => {
  // The record as the panel reads it lacks closeToTray (the client itself always writes all twelve keys).
  const record = {
    startMinimized: true, exitOnClose: false, autoConnect: true, runAtStartup: false, selectedMaskId: 'auto',
    selectedProtocol: 'hq', selectedServerId: 'de-1', selectedServerHost: '203.0.113.20', killSwitch: false, adBlocker: false, locale: 'ru',
  };
  const c = await openClient({
    api: {
      '/api/status': () => ({ json: statusReply('disconnected', { maskId: 'vk', maskName: 'ВКонтакте', maskCountryCode: 'RU' }) }),
      '/api/settings': req => req.method() === 'GET' ? { json: record } : undefined,
    },
  });
  try {
    const { page } = c;
    await page.click('#gearBtn');
    await until(page, () => document.getElementById('subTier').textContent !== 'Загрузка…');
    const boxes = await page.evaluate(() => ['autoConnect', 'killSwitch', 'adBlocker', 'closeToTray', 'startMin', 'runAtStartup']
      .map(id => document.getElementById(id).checked));
    assert.deepEqual(boxes, [true, false, false, true, true, false], 'a record without closeToTray shows it on');

    await page.click('label:has(#killSwitch)');
    await page.click('label:has(#startMin)');
    assert.equal(await page.evaluate(() => document.getElementById('killSwitch').checked), true);
    await page.click('#saveSet');
    await until(page, () => document.getElementById('saveSet').classList.contains('saved'));
    assert.equal(await text(page, 'saveSet'), 'Сохранено');
    assert.equal(await text(page, 'setToast'), 'Сохранено');
    assert.deepEqual(readAppFile(c.sandbox, 'settings.json'), {
      closeToTray: true, startMinimized: false, exitOnClose: false, autoConnect: true, runAtStartup: false,
      selectedMaskId: 'vk', selectedProtocol: 'hq', selectedServerId: 'de-1', selectedServerHost: '203.0.113.20',
      killSwitch: true, adBlocker: false, locale: 'ru',
    });
    await until(page, () => !document.getElementById('saveSet').classList.contains('saved'), null, 5000);
    assert.equal(await text(page, 'saveSet'), 'Сохранить');
  } finally { await c.close(); }
});

test('saving while the status cannot be read stores "auto"', async () => {
  const c = await openClient({ settings: { selectedMaskId: 'sber' }, api: { '/api/status': () => 'abort' } });
  try {
    await c.page.click('#gearBtn');
    await until(c.page, () => document.getElementById('subTier').textContent !== 'Загрузка…');
    await c.page.click('#saveSet');
    await until(c.page, () => document.getElementById('saveSet').classList.contains('saved'));
    assert.equal(readAppFile(c.sandbox, 'settings.json').selectedMaskId, 'auto');
  } finally { await c.close(); }
});

const SUBS = [
  // [reply, lang, plan line, details line, Pro button]
  [{ tier: 'free', isActive: true, expiresAt: null, linked: false }, 'ru', 'Бесплатно',
    'Доступны серверы без метки PRO. Pro — все серверы и больше устройств.', 'Оформить Pro в Telegram'],
  [{ tier: 'pro', isActive: true, expiresAt: '2027-01-15T12:00:00Z', days: 12, devices: { used: 2, limit: 3 } }, 'ru',
    'Pro · активна', 'осталось 12 дн. · до 15.01.2027 · устройств 2/3', 'Продлить Pro в Telegram'],
  [{ tier: 'pro', isActive: true, expiresAt: '2027-01-15T12:00:00Z', days: 0, devices: { used: 1, limit: 3 } }, 'ru',
    'Pro · активна', 'до 15.01.2027 · устройств 1/3', 'Продлить Pro в Telegram'],
  [{ tier: 'expired', isActive: false, expiresAt: '2026-11-01T00:00:00Z', days: 0 }, 'ru', 'Pro истекла · 01.11.2026',
    'Доступны серверы без метки PRO. Pro — все серверы и больше устройств.', 'Продлить Pro в Telegram'],
  [{ tier: 'pro', isActive: true, expiresAt: '2027-01-15T12:00:00Z', days: 12, devices: { used: 2, limit: 3 } }, 'en',
    'Pro · active', '12 days left · until 15/01/2027 · devices 2/3', 'Renew Pro in Telegram'],
  [{ tier: 'expired', isActive: false, expiresAt: '2026-11-01T00:00:00Z', days: 0 }, 'en', 'Pro expired · 01/11/2026',
    'Servers without the PRO mark. Pro — every server and more devices.', 'Renew Pro in Telegram'],
  [{ tier: 'free', isActive: true }, 'en', 'Free',
    'Servers without the PRO mark. Pro — every server and more devices.', 'Get Pro in Telegram'],
  // No answer, no JSON, or the client's stand-in for a service it cannot reach: the plan is unknown.
  ['abort', 'ru', 'Тариф сейчас неизвестен', 'Нет связи с сервером VELMO. Тариф появится, когда связь вернётся.', 'Оформить Pro в Telegram'],
  [{ body: 'not json', status: 200 }, 'ru', 'Тариф сейчас неизвестен', 'Нет связи с сервером VELMO. Тариф появится, когда связь вернётся.', 'Оформить Pro в Telegram'],
  [{ expiresAt: null, isActive: true, tier: 'free', trialEndsAt: null }, 'en', 'Plan unknown for now',
    'No connection to the VELMO server. The plan shows once it is back.', 'Get Pro in Telegram'],
];

test('account card: free, Pro with days, expiry and devices, expired, failures; linked', async () => {
  let reply = null;
  const c = await openClient({
    api: { '/api/subscription': () => reply === 'abort' ? 'abort' : reply.body !== undefined ? reply : { json: reply } },
  });
  try {
    const { page } = c;
    for (const [r, lang, plan, meta, buy] of SUBS) {
      reply = r;
      await page.evaluate(l => { store.set({lang: l}); }, lang);
      await page.evaluate(() => { document.getElementById('subTier').textContent = '…'; });
      await page.evaluate(() => Settings.loadSubscription());
      assert.deepEqual(await page.evaluate(() => ['subTier', 'subMeta', 'buyProBtn'].map(id => document.getElementById(id).textContent)),
        [plan, meta, buy], JSON.stringify(r) + ' ' + lang);
    }
    await page.evaluate(() => { store.set({lang: 'ru'}); });
    await page.evaluate(() => Shared.showPanel('settingsPanel'));
    reply = { tier: 'free', linked: true };
    await page.evaluate(() => Settings.loadSubscription());
    assert.equal(await visible(page, 'linkTgBtn'), false);
    assert.equal(await text(page, 'subLinked'), '✓ Telegram привязан');
    reply = { tier: 'free', linked: false };
    await page.evaluate(() => Settings.loadSubscription());
    assert.equal(await visible(page, 'linkTgBtn'), true);
    assert.equal(await visible(page, 'subLinked'), false);

    // the Pro button opens the bot and nothing else
    const opened = collect(page, '/api/open-url');
    await page.click('#buyProBtn');
    await sleep(200);
    assert.deepEqual(bodyOf(opened[0]), { url: 'https://t.me/velmovpn_bot' });
  } finally { await c.close(); }
});

test('linking Telegram: the code in the modal, copy, open bot; a failure shows its text and no modal', async () => {
  let fail = false;
  const c = await openClient({ api: { '/api/link-code': () => fail ? { status: 502, body: 'upstream down' } : undefined } });
  try {
    const { page } = c;
    await page.click('#gearBtn');
    await until(page, () => document.getElementById('subTier').textContent !== 'Загрузка…');
    await page.click('#linkTgBtn');
    await until(page, () => document.getElementById('linkModal').classList.contains('show'));
    assert.equal(await text(page, 'linkCode'), '/connect VLM-4821');
    assert.equal(await text(page, 'linkTgBtn'), 'Привязать Telegram');
    assert.equal(await page.evaluate(() => document.getElementById('linkTgBtn').disabled), false);

    await page.click('#linkCopyBtn');
    assert.equal(await text(page, 'linkCopyBtn'), 'Скопировано ✓');
    await until(page, () => document.getElementById('linkCopyBtn').textContent === 'Скопировать код', null, 4000);

    await page.click('.modal-title');   // inside the dialog: stays open
    assert.equal(await page.evaluate(() => document.getElementById('linkModal').classList.contains('show')), true);
    const opened = collect(page, '/api/open-url');
    await page.click('#linkOpenBot');
    await until(page, () => !document.getElementById('linkModal').classList.contains('show'));
    await sleep(200);
    assert.deepEqual(bodyOf(opened[0]), { url: 'https://t.me/velmovpn_bot?text=%2Fconnect%20VLM-4821' });

    await page.click('#linkTgBtn');
    await until(page, () => document.getElementById('linkModal').classList.contains('show'));
    await page.mouse.click(10, 10);    // the backdrop
    await until(page, () => !document.getElementById('linkModal').classList.contains('show'));

    fail = true;
    await page.click('#linkTgBtn');
    await until(page, () => document.getElementById('subLinked').textContent === 'Не удалось получить код, попробуйте позже');
    assert.equal(await visible(page, 'subLinked'), true);
    assert.equal(await page.evaluate(() => document.getElementById('linkModal').classList.contains('show')), false);
    assert.equal(await text(page, 'linkTgBtn'), 'Привязать Telegram');
  } finally { await c.close(); }
});

test('domain tunnel sheet: rows, an empty group, saving the ids in list order; a failed read keeps it closed', async () => {
  let groups = null;
  const c = await openClient({ api: { '/api/domain-tunnel': req => req.method() === 'GET' && groups ? groups : undefined } });
  try {
    const { page } = c;
    await page.click('#gearBtn');
    await page.click('#openSplit');
    await until(page, panelShown, 'splitPanel');
    assert.equal(await visible(page, 'settingsPanel'), false);
    const rows = await page.$$eval('#splitGroups .set-item', rs => rs.map(r => [
      r.querySelector('.split-badge').textContent, r.querySelector('.set-item-title').textContent,
      r.querySelector('.set-item-desc').textContent, r.querySelector('input').checked]));
    assert.equal(rows.length, 7);
    assert.deepEqual(rows[0], ['RU', 'Российские сайты', '.ru, .рф, .su…', true]);
    assert.equal(rows[2][3], false);
    await page.click('#splitGroups label:nth-child(1)');   // RU off
    await page.click('#splitGroups label:nth-child(3)');   // VK on
    await page.click('#splitGroups label:nth-child(6)');   // Ozon on
    await page.click('#saveSplit');
    await until(page, () => document.getElementById('splitPanel').style.display === 'none');
    assert.equal(await text(page, 'setToast'), 'Сохранено — подействует при следующем подключении');
    assert.deepEqual(readAppFile(c.sandbox, 'domain_tunnel.json').enabled, ['gov_ru', 'vk', 'ozon']);
    assert.equal(await visible(page, 'settingsPanel'), true, 'saved, the sheet leads back to the settings it was opened from');
    await page.click('#setClose');

    groups = { json: { groups: [{ id: 'e', name: '<i>Пусто</i>', badge: 'E', domains: [], enabled: false }] } };
    await page.click('#gearBtn');
    await page.click('#openSplit');
    await until(page, panelShown, 'splitPanel');
    assert.deepEqual(await page.$$eval('#splitGroups .set-item', rs => rs.map(r => [r.querySelector('.set-item-title').innerHTML,
      r.querySelector('.set-item-desc').textContent])), [['&lt;i&gt;Пусто&lt;/i&gt;', '…']]);
    await page.click('#splitClose');
    await page.click('#setClose');

    groups = 'abort';
    await page.click('#gearBtn');
    await page.click('#openSplit');
    await sleep(500);
    assert.equal(await visible(page, 'splitPanel'), false);
    assert.equal(await visible(page, 'settingsPanel'), false);
  } finally { await c.close(); }
});

test('support sheet: a blank message sends nothing; a message is sent, the sheet closes, "Отправлено"', async () => {
  const c = await openClient({});
  try {
    const { page } = c;
    const sent = collect(page, '/api/support');
    await page.click('#gearBtn');
    await page.click('#openSupport');
    await until(page, panelShown, 'supportPanel');
    await page.fill('#supportMsg', '   \n  ');
    await page.click('#sendSupport');
    await sleep(400);
    assert.equal(sent.length, 0);
    assert.equal(await visible(page, 'supportPanel'), true);
    await page.fill('#supportMsg', '  Не подключается  ');
    await page.click('#sendSupport');
    await until(page, () => document.getElementById('supportPanel').style.display === 'none');
    assert.deepEqual(bodyOf(sent[0]), { message: 'Не подключается' });
    assert.equal(await text(page, 'setToast'), 'Отправлено');
    assert.equal(await page.inputValue('#supportMsg'), '');
  } finally { await c.close(); }
});

test('update check: found → pill, banner, amber row; row click downloads without checking again', async () => {
  let updates = { json: { available: true, changes: 'Быстрее', url: 'https://example.com/dl', version: '3.12' } };
  const c = await openClient({ api: { '/api/updates': () => updates } });
  try {
    const { page } = c;
    await until(page, () => document.getElementById('verPill').style.display === 'flex');
    assert.equal(await text(page, 'verPillText'), 'v3.12');
    assert.equal(await page.getAttribute('#verPill', 'title'), 'Доступна версия 3.12');
    assert.equal(await text(page, 'updVer'), 'v3.12');
    assert.equal(await text(page, 'updChanges'), 'Быстрее');
    assert.equal(await text(page, 'checkUpdStatus'), 'Доступна 3.12 · Быстрее');
    assert.equal(await text(page, 'checkUpdChev'), 'Скачать ↗');

    await page.click('#updClose');
    assert.equal(await visible(page, 'updateBanner'), false);
    await page.click('#verPill');
    assert.equal(await visible(page, 'updateBanner'), true);

    const checks = collect(page, '/api/updates'), opened = collect(page, '/api/open-url');
    await page.click('#gearBtn');
    await page.click('#checkUpdBtn');
    await sleep(400);
    assert.equal(checks.length, 0);
    assert.deepEqual(bodyOf(opened[0]), { url: 'https://example.com/dl' });

    updates = { json: { available: false } };
    await page.evaluate(() => { Settings.account.updateAvailable = false; });
    await page.click('#checkUpdBtn');
    await until(page, () => document.getElementById('checkUpdStatus').textContent === 'Актуальная версия');
    assert.equal(await text(page, 'checkUpdChev'), 'Готово');

    updates = 'abort';
    await page.click('#checkUpdBtn');
    await until(page, () => document.getElementById('checkUpdStatus').textContent === 'Нет соединения');
    assert.equal(await text(page, 'checkUpdChev'), 'Проверить');
  } finally { await c.close(); }
});

test('a second click on the update row while a check runs does nothing', async () => {
  let release;
  const gate = new Promise(r => { release = r; });
  const c = await openClient({ api: { '/api/updates': async () => { await gate; return { json: { available: false } }; } } });
  try {
    const { page } = c;
    const checks = collect(page, '/api/updates');
    await page.click('#gearBtn');
    await page.click('#checkUpdBtn');
    await page.click('#checkUpdBtn');
    await sleep(300);
    assert.equal(checks.length, 0, 'the start-up check still runs');
    assert.equal(await text(page, 'checkUpdStatus'), 'Проверяем…');
    release();
    await until(page, () => document.getElementById('checkUpdStatus').textContent === 'Актуальная версия');
  } finally { await c.close(); }
});

test('support sheet: a failed send keeps the text and the sheet, says why and offers copy and the bot, in both languages', async () => {
  let answer = { status: 500, body: 'internal error' };
  const c = await openClient({ api: { '/api/support': () => answer, '/api/open-url': () => ({ json: { ok: true } }) } });
  try {
    const { page } = c;
    const opened = collect(page, '/api/open-url');
    await page.click('#gearBtn');
    await page.click('#openSupport');
    await until(page, panelShown, 'supportPanel');
    for (const [reply, lang, words, shot] of [
      [{ status: 500, body: 'internal error' }, 'ru', /сервис поддержки не ответил.*Текст сохранён/, 'support-failed-500-ru'],
      ['abort', 'ru', /нет связи с VELMO.*Текст сохранён/, 'support-failed-unreachable-ru'],
      [{ status: 502, body: 'bad gateway' }, 'en', /support service did not answer.*text is kept/, 'support-failed-502-en'],
      ['abort', 'en', /VELMO is not answering.*text is kept/, 'support-failed-unreachable-en'],
    ]) {
      answer = reply;
      if (await page.evaluate(() => store.state.lang) !== lang) await page.evaluate(() => document.getElementById('langBtn').click());
      await page.fill('#supportMsg', 'Не подключается с утра');
      await page.click('#sendSupport');
      await until(page, () => document.getElementById('supportFail').classList.contains('show'));
      assert.match(await text(page, 'supportFailText'), words);
      assert.equal(await visible(page, 'supportPanel'), true);
      assert.equal(await page.inputValue('#supportMsg'), 'Не подключается с утра');
      assert.notEqual(await text(page, 'setToast'), lang === 'ru' ? 'Отправлено' : 'Sent');
      assert.equal(await visible(page, 'supportCopy'), true);
      await screenshot(page, shot);
    }
    // the bot gets the text
    await page.click('#supportBot');
    await waitForLength(opened, 1);
    assert.match(bodyOf(opened[0]).url, /^https:\/\/t\.me\/.+\?text=/);
    assert.ok(decodeURIComponent(bodyOf(opened[0]).url).endsWith('Не подключается с утра'));
    // a later success clears the text, closes the sheet and says so
    answer = { json: { ok: true } };
    await page.click('#sendSupport');
    await until(page, () => document.getElementById('supportPanel').style.display === 'none');
    assert.equal(await page.inputValue('#supportMsg'), '');
    assert.equal(await text(page, 'setToast'), 'Sent');
    assert.equal(await visible(page, 'settingsPanel'), true, 'back in the settings the sheet was opened from');
    await page.click('#openSupport');
    assert.equal(await visible(page, 'supportFail'), false, 'the old failure is not shown again');
  } finally { await c.close(); }
});

async function waitForLength(list, n) {
  for (let i = 0; i < 200 && list.length < n; i++) await sleep(25);
  assert.ok(list.length >= n, 'expected ' + n + ' requests, saw ' + list.length);
}

test('a switch takes effect when turned: Back and Escape keep it; one the client refuses turns back and says so (ru, en)', async () => {
  let refuse = false;
  const c = await openClient({
    api: { '/api/settings': req => (req.method() === 'POST' && refuse ? { status: 500, body: 'no' } : undefined) },
  });
  try {
    const { page } = c;
    for (const [lang, leave] of [['ru', 'back'], ['en', 'Escape']]) {
      if (await page.evaluate(() => store.state.lang) !== lang) await page.click('#langBtn');
      refuse = false;
      await page.click('#gearBtn');
      await until(page, panelShown, 'settingsPanel');
      await until(page, () => Settings.account.settingsRecord !== null);
      const before = readAppFile(c.sandbox, 'settings.json').killSwitch === true;
      await page.click('label:has(#killSwitch)');
      await until(page, t => document.getElementById('setToast').textContent === t, lang === 'ru' ? 'Сохранено' : 'Saved');
      await screenshot(page, `settings-switch-applied-${lang}`);
      if (leave === 'back') await page.click('#setClose'); else await page.keyboard.press('Escape');
      await until(page, () => document.getElementById('settingsPanel').style.display === 'none');
      assert.equal(readAppFile(c.sandbox, 'settings.json').killSwitch === true, !before, 'the switch was not stored');
      await page.click('#gearBtn');
      await until(page, w => document.getElementById('killSwitch').checked === w, !before);
      // the client refuses: the switch goes back, and the page says why
      refuse = true;
      await page.click('label:has(#adBlocker)');
      await until(page, t => document.getElementById('setToast').textContent === t,
        lang === 'ru' ? 'Не удалось сохранить: VELMO не отвечает' : 'Could not save: VELMO is not answering');
      assert.equal(await page.evaluate(() => document.getElementById('adBlocker').checked),
        readAppFile(c.sandbox, 'settings.json').adBlocker === true);
      await screenshot(page, `settings-switch-refused-${lang}`);
      await page.keyboard.press('Escape');
      await until(page, () => document.getElementById('settingsPanel').style.display === 'none');
    }
  } finally { await c.close(); }
});

test('with the client gone the settings panel says so, shows nothing as stored and changes nothing; it comes back with the client (ru, en)', async () => {
  const s = { down: false };
  const c = await openClient({
    api: {
      '/api/status': () => (s.down ? 'abort' : undefined),
      '/api/settings': () => (s.down ? 'abort' : undefined),
    },
  });
  try {
    const { page } = c;
    const posts = collect(page, '/api/settings');
    s.down = true;
    await until(page, () => Home.connection.state === 'gone', undefined, 10000);
    for (const lang of ['ru', 'en']) {
      if (await page.evaluate(() => store.state.lang) !== lang) await page.evaluate(() => document.getElementById('langBtn').click());
      await page.click('#gearBtn');
      await until(page, panelShown, 'settingsPanel');
      await until(page, () => document.getElementById('settingsPanel').classList.contains('gone'));
      assert.equal(await visible(page, 'setGone'), true);
      assert.match(await text(page, 'setGone'), lang === 'ru' ? /^VELMO не отвечает: настройки не прочитаны/ : /^VELMO is not answering: the settings were not read/);
      assert.deepEqual(await page.evaluate(() => ['autoConnect', 'killSwitch', 'adBlocker', 'closeToTray', 'startMin', 'runAtStartup', 'saveSet']
        .map(id => document.getElementById(id).disabled)), [true, true, true, true, true, true, true]);
      await page.click('label:has(#killSwitch)', { force: true }).catch(() => {});
      await page.click('#saveSet', { force: true }).catch(() => {});
      await screenshot(page, `settings-client-gone-${lang}`);
      await page.keyboard.press('Escape');
      await until(page, () => document.getElementById('settingsPanel').style.display === 'none');
    }
    assert.equal(posts.filter(r => r.method() === 'POST').length, 0);
    // the client answers again: the open panel reads the record and can be changed again
    await page.click('#gearBtn');
    s.down = false;
    await until(page, () => Home.connection.state !== 'gone', undefined, 10000);
    await until(page, () => !document.getElementById('settingsPanel').classList.contains('gone') && !document.getElementById('killSwitch').disabled);
    assert.equal(await visible(page, 'setGone'), false);
  } finally { await c.close(); }
});
