// Statistics, diagnostics and services panels. The replies are scripted so that each case has exact
// values (16 sessions, a diagnostics run step by step, an empty services list).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { text, until, visible } from './harness.mjs';
import { openClient, sleep } from './page2-helpers.mjs';

function sessions(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({ startedAt: '2026-12-' + String(15 - (i % 10)).padStart(2, '0') + 'T0' + (i % 10) + ':07:00Z',
      duration: [59, 60, 3661][i % 3], upBytes: 1024 * (i + 1), downBytes: 1048576 * (i + 1) });
  }
  return out;
}

test('statistics: month card, 15 of 16 sessions, durations and dates; empty and failed replies', async () => {
  let reply = { json: { month: 'Декабрь 2026', monthDownBytes: 1073741824, monthUpBytes: 5 * 1048576, sessions: sessions(16) } };
  const c = await openClient({ api: { '/api/stats': () => reply } });
  try {
    const { page } = c;
    await page.click('#statsBtn');
    await until(page, () => document.querySelectorAll('#statsContent .sess-item').length > 0);
    assert.equal(await page.$eval('.stats-month', e => e.textContent), 'Декабрь 2026');
    assert.deepEqual(await page.$$eval('.stats-col-value', es => es.map(e => e.textContent)), ['5.0 МБ', '1.00 ГБ']);
    const rows = await page.$$eval('#statsContent .sess-item', rs => rs.map(r => [
      r.querySelector('.sess-date').textContent, r.querySelector('.sess-dur').textContent, r.querySelector('.sess-bytes').textContent]));
    assert.equal(rows.length, 15);
    assert.deepEqual(rows.slice(0, 3).map(r => r[1]), ['59\u00a0с', '1\u00a0мин 0\u00a0с', '1\u00a0ч 1\u00a0мин']);
    assert.match(rows[0][0], /^15 дек\.?,? 00:07$/);
    assert.equal(rows[0][2], ' 1 КБ 1.0 МБ');
    assert.equal(await page.$eval('#statsContent .set-section', e => e.textContent), 'Последние сессии');
    assert.deepEqual(await page.evaluate(() => [0, 59, 60, 3599, 3600, 3661, 90061].map(Panels.fmtDur)),
      ['0\u00a0с', '59\u00a0с', '1\u00a0мин 0\u00a0с', '59\u00a0мин 59\u00a0с', '1\u00a0ч 0\u00a0мин', '1\u00a0ч 1\u00a0мин', '25\u00a0ч 1\u00a0мин']);

    reply = { json: { month: 'Декабрь 2026', monthDownBytes: 0, monthUpBytes: 0, sessions: null } };
    await page.click('#statsClose');
    await page.click('#statsBtn');
    await until(page, () => document.querySelector('#statsContent .stats-empty') &&
      document.querySelector('#statsContent .stats-empty').textContent.startsWith('Нет сессий'));
    assert.equal(await page.$eval('.stats-month', e => e.textContent), 'Декабрь 2026');

    reply = 'abort';
    await page.click('#statsClose');
    await page.click('#gearBtn');
    await page.click('#openStats');
    await until(page, () => document.getElementById('statsContent').textContent === 'Ошибка загрузки');
    assert.equal(await visible(page, 'settingsPanel'), false);
  } finally { await c.close(); }
});

test('diagnostics: empty before a run; a run shown row by row; closing stops polling, reopening resumes', async () => {
  const TITLES = [['Интернет', 'Доступность сети'], ['DNS', 'Разрешение имён'], ['VPN-туннель', 'Трафик вне России']];
  let step = -1;            // -1: no run yet; 0..3: rows finished
  const detail = ['41 мс', '3 мс', 'VPN не подключён'];
  const reply = () => {
    if (step < 0) return { checks: [], running: false };
    const checks = TITLES.map(([title, sub], i) => ({
      title, sub, status: i < step ? (i === 2 ? 'warn' : 'ok') : i === step ? 'running' : 'pending', detail: i < step ? detail[i] : '',
    }));
    return { checks, running: step < TITLES.length };
  };
  let gets = 0, posts = 0;
  const c = await openClient({
    api: {
      '/api/diagnostics': req => {
        if (req.method() === 'POST') { posts++; step = 0; return { status: 202, body: '' }; }
        gets++;
        return { json: reply() };
      },
    },
  });
  try {
    const { page } = c;
    await page.click('#gearBtn');
    await page.click('#openDiag');
    await until(page, () => document.getElementById('diagPanel').style.display === 'flex');
    await sleep(300);
    assert.equal(await page.$$eval('#diagList .diag-item', r => r.length), 0);
    assert.equal(await page.evaluate(() => document.getElementById('diagRunBtn').disabled), false);
    assert.equal(await text(page, 'diagRunBtn'), 'Запустить проверку');

    await page.click('#diagRunBtn');
    await until(page, () => document.querySelectorAll('#diagList .diag-item').length === 3);
    const look = () => page.$$eval('#diagList .diag-item', rs => rs.map(r => [
      r.querySelector('.diag-indicator').className.replace('diag-indicator', '').trim(),
      r.querySelector('.diag-indicator').textContent, r.querySelector('.diag-title').textContent,
      r.querySelector('.diag-detail') ? r.querySelector('.diag-detail').textContent : null]));
    assert.deepEqual(await look(), [['running', '', 'Интернет', null], ['pending', '·', 'DNS', null], ['pending', '·', 'VPN-туннель', null]]);
    assert.equal(await page.evaluate(() => document.getElementById('diagRunBtn').disabled), true);
    assert.equal(await text(page, 'diagRunBtn'), 'Выполняется…');

    step = 1;
    await until(page, () => document.querySelector('#diagList .diag-indicator.ok'));
    assert.deepEqual(await look(), [['ok', '✓', 'Интернет', '41 мс'], ['running', '', 'DNS', null], ['pending', '·', 'VPN-туннель', null]]);

    // closing stops the poll chain; the run goes on in the client
    await page.click('#diagClose');
    await sleep(200);
    const before = gets;
    await sleep(1500);
    assert.equal(gets, before, 'no polls while the panel is closed');
    step = 2;
    // back leads to the settings the panel was opened from
    assert.equal(await page.evaluate(() => document.getElementById('settingsPanel').style.display), 'flex');
    await page.click('#openDiag');
    await until(page, () => document.querySelectorAll('#diagList .diag-indicator.ok').length === 2);
    step = 3;
    await until(page, () => !document.getElementById('diagRunBtn').disabled);
    assert.deepEqual(await look(), [['ok', '✓', 'Интернет', '41 мс'], ['ok', '✓', 'DNS', '3 мс'], ['warn', '⚠', 'VPN-туннель', 'VPN не подключён']]);
    assert.equal(await text(page, 'diagRunBtn'), 'Запустить проверку');
    const after = gets;
    await sleep(1500);
    assert.equal(gets, after, 'the chain ends with the run');
    assert.equal(posts, 1);
  } finally { await c.close(); }
});

test('services: rows with times, an empty list shows an empty card, a failure shows the error text', async () => {
  let reply = { json: { services: [{ name: 'YouTube', ok: true, ms: 143 }, { name: '<b>X</b>', ok: false, ms: 6000 }] } };
  let release = null;
  const c = await openClient({
    api: { '/api/services-check': async () => { if (release) await release; return reply; } },
  });
  try {
    const { page } = c;
    await page.click('#gearBtn');
    await page.click('#openServices');
    await until(page, () => document.querySelectorAll('#servicesList .svc-item').length === 2);
    assert.deepEqual(await page.$$eval('#servicesList .svc-item', rs => rs.map(r => [
      r.querySelector('.svc-mark').textContent, r.querySelector('.set-item-title').innerHTML, r.querySelector('.set-item-desc').textContent])),
    [['✓', 'YouTube', 'Доступен · 143 ms'], ['✕', '&lt;b&gt;X&lt;/b&gt;', 'Недоступен']]);
    assert.equal(await text(page, 'servicesRunBtn'), 'Проверить');

    let open;
    release = new Promise(r => { open = r; });
    reply = { json: { services: [] } };
    await page.click('#servicesRunBtn');
    await until(page, () => document.getElementById('servicesRunBtn').disabled);
    assert.equal(await text(page, 'servicesRunBtn'), 'Проверяем…');
    assert.equal(await text(page, 'servicesList'), 'Проверяем…');
    open();
    release = null;
    await until(page, () => !document.getElementById('servicesRunBtn').disabled);
    assert.equal(await page.$$eval('#servicesList .set-card', r => r.length), 1);
    assert.equal(await page.$$eval('#servicesList .svc-item', r => r.length), 0);

    reply = 'abort';
    await page.click('#servicesRunBtn');
    await until(page, () => document.getElementById('servicesList').textContent === 'Ошибка загрузки');
    assert.equal(await text(page, 'servicesRunBtn'), 'Проверить');
  } finally { await c.close(); }
});
