// What the client itself writes in Russian is shown in English in the English mode: the
// built-in profiles and the split-tunnel groups (by their ids), and the diagnostics rows (their
// fixed wording, the figures kept). In the Russian mode they read as the client wrote them.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, scriptApi, screenshot, startSandbox, text, until } from './harness.mjs';
import { statusReply } from './page2-helpers.mjs';

let sandbox;
let browser;
before(async () => { sandbox = await startSandbox(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await sandbox?.stop(); });

const CYRILLIC = /[\u0400-\u04FF]/;
const DIAG = { running: false, checks: [
  { title: 'Интернет', sub: 'Доступность сети', status: 'ok', detail: '153 мс' },
  { title: 'DNS', sub: 'Разрешение имён', status: 'warn', detail: '2100 мс — медленно' },
  { title: 'VPN-туннель', sub: 'Трафик вне России', status: 'warn', detail: 'Трафик идёт через Россию!' },
  { title: 'Сервер', sub: 'Пинг velmovpn.com', status: 'ok', detail: '201 мс — нормально' },
  { title: 'Скорость', sub: 'Загрузка 1 МБ', status: 'ok', detail: '10.5 Мбит/с' },
  { title: 'DNS-утечка', sub: 'Нет утечки', status: 'warn', detail: 'VPN не подключён' },
] };
const GROUPS = { groups: [
  { id: 'ru_sites', name: 'Российские сайты', badge: 'RU', domains: ['.ru', '.рф', '.su'], enabled: false },
  { id: 'gov_ru', name: 'Сайты госорганов РФ', badge: 'GOV', domains: ['gosuslugi.ru'], enabled: true },
  { id: 'yandex', name: 'Сервисы Яндекса', badge: 'YA', domains: ['yandex.ru'], enabled: false },
] };

for (const lang of ['en', 'ru']) {
  test(`profiles, split-tunnel groups and diagnostics rows in ${lang === 'en' ? 'English' : 'Russian'}`, async () => {
    const { page, context } = await openPage(browser, sandbox.base, {
      lang,
      beforeLoad: p => scriptApi(p, {
        '/api/status': () => ({ json: statusReply('disconnected', { maskId: 'sber', maskName: 'Сбербанк', maskCountryCode: 'RU' }) }),
        '/api/diagnostics': req => (req.method() === 'POST' ? { status: 202, body: '' } : { json: DIAG }),
        '/api/domain-tunnel': req => (req.method() === 'GET' ? { json: GROUPS } : undefined),
      }),
    });
    await until(page, w => document.getElementById('maskLabel').textContent === w, lang === 'en' ? 'Sberbank' : 'Сбербанк');

    await page.click('#maskChip');
    await until(page, () => document.querySelectorAll('#maskList .mask-name').length > 5);
    const masks = await page.evaluate(() => [...document.querySelectorAll('#maskList .mask-name')].map(e => e.textContent));
    if (lang === 'en') {
      assert.deepEqual(masks.filter(n => CYRILLIC.test(n)), []);
      assert.ok(masks.includes('Gosuslugi') && masks.includes('RIA Novosti'), masks.join(', '));
    } else {
      assert.ok(masks.includes('Госуслуги') && masks.includes('РИА Новости'), masks.join(', '));
    }
    await screenshot(page, `client-texts-masks-${lang}`);
    await page.keyboard.press('Escape');

    await page.click('#gearBtn');
    await page.click('#openSplit');
    await until(page, () => document.querySelectorAll('#splitGroups .set-item-title').length === 3);
    const groups = await page.evaluate(() => [...document.querySelectorAll('#splitGroups .set-item-title')].map(e => e.textContent));
    assert.deepEqual(groups, lang === 'en' ? ['Russian sites', 'Russian government sites', 'Yandex services']
      : ['Российские сайты', 'Сайты госорганов РФ', 'Сервисы Яндекса']);
    await screenshot(page, `client-texts-split-${lang}`);
    await page.keyboard.press('Escape');   // back to the settings it was opened from

    await until(page, () => document.getElementById('settingsPanel').style.display === 'flex');
    await page.click('#openDiag');
    await until(page, () => document.querySelectorAll('#diagList .diag-item').length === 6);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#diagList .diag-item')].map(r =>
      [...r.querySelectorAll('.diag-title, .diag-sub, .diag-detail')].map(e => e.textContent).join(' | ')));
    if (lang === 'en') {
      assert.deepEqual(rows, [
        'Internet | Network access | 153 ms',
        'DNS | Name resolution | 2100 ms — slow',
        'VPN tunnel | Traffic outside Russia | Traffic goes through Russia!',
        'Server | Ping velmovpn.com | 201 ms — fine',
        'Speed | 1 MB download | 10.5 Mbit/s',
        'DNS leak | No leak | VPN not connected',
      ]);
    } else {
      assert.deepEqual(rows, DIAG.checks.map(c => [c.title, c.sub, c.detail].join(' | ')));
    }
    await screenshot(page, `client-texts-diagnostics-${lang}`);
    // the switch turns what is on screen at once
    await page.evaluate(() => document.getElementById('langBtn').click());
    const first = await page.evaluate(() => document.querySelector('#diagList .diag-title').textContent);
    assert.equal(first, lang === 'en' ? 'Интернет' : 'Internet');
    await context.close();
  });
}
