// Protocol, server and profile pickers against the real client (stand-in service); the status,
// the server latency and the connect/disconnect routes are scripted where a case needs exact values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { text, until, visible } from './harness.mjs';
import { collect, colourOf, openClient, readAppFile, sleep, statusReply, bodyOf } from './page2-helpers.mjs';

const SERVERS = [
  { id: 'nl-1', country: 'Netherlands', countryCode: 'NL', city: 'Amsterdam', host: '10.0.0.1', isRecommended: false, tier: 'free' },
  { id: 'de-1', country: 'Germany', countryCode: 'DE', city: 'Frankfurt', host: '10.0.0.2', isRecommended: true, tier: 'pro' },
  { id: 'fi-1', country: 'Finland', countryCode: 'FI', city: '', host: '10.0.0.3', isRecommended: false, tier: 'pro' },
  { id: 'us-1', country: 'USA', countryCode: 'US', city: 'New York', host: '10.0.0.4', isRecommended: false },
];
const pingBy = table => req => {
  const host = new URL(req.url()).searchParams.get('host');
  return { json: { ms: host in table ? table[host] : -1 } };
};

test('stored server "auto" shows the star and the stored host\'s latency; no host, no latency', async () => {
  const c = await openClient({
    settings: { selectedServerId: 'auto', selectedServerHost: '10.0.0.9' },
    api: { '/api/server-ping': pingBy({ '10.0.0.9': 42 }) },
  });
  try {
    const label = await until(c.page, () => /ms$/.test(document.getElementById('serverLabel').textContent) &&
      document.getElementById('serverLabel').textContent);
    assert.equal(label, '✦ Авто ● 42ms');
    assert.equal(await visible(c.page, 'serverFlag'), false);
    assert.equal(await colourOf(c.page, '#serverLabel .srv-ping-dot'), 'rgb(52, 199, 89)');
  } finally { await c.close(); }

  const d = await openClient({ settings: { selectedServerId: 'auto' }, api: { '/api/server-ping': () => ({ json: { ms: 5 } }) } });
  try {
    await until(d.page, () => document.getElementById('serverLabel').textContent.includes('Авто'));
    await sleep(500);
    assert.equal(await text(d.page, 'serverLabel'), '✦ Авто');
    assert.equal(d.calls.filter(x => x.path === '/api/server-ping').length, 0);
  } finally { await d.close(); }
});

test('no stored server shows the recommended one without storing it; else the first', async () => {
  const c = await openClient({ api: { '/api/servers': () => ({ json: { servers: SERVERS } }), '/api/server-ping': pingBy({}) } });
  try {
    await until(c.page, () => document.getElementById('serverLabel').textContent.startsWith('Frankfurt'));
    assert.equal(readAppFile(c.sandbox, 'settings.json').selectedServerId || '', '');
    const pinged = c.calls.filter(x => x.path === '/api/server-ping');
    assert.equal(pinged.length, 1);
  } finally { await c.close(); }

  const noRec = SERVERS.map(s => ({ ...s, isRecommended: false }));
  const d = await openClient({ api: { '/api/servers': () => ({ json: noRec }), '/api/server-ping': pingBy({}) } });
  try {
    await until(d.page, () => document.getElementById('serverLabel').textContent === 'Amsterdam');
  } finally { await d.close(); }
});

test('server list: Pro caption, latencies, automatic row, choice stored; colours at 99/100/249/250', async () => {
  const c = await openClient({
    api: {
      '/api/servers': () => ({ json: SERVERS }),
      '/api/server-ping': pingBy({ '10.0.0.1': 99, '10.0.0.2': 100, '10.0.0.3': 249, '10.0.0.4': 250 }),
    },
  });
  try {
    const { page } = c;
    await until(page, () => document.getElementById('serverLabel').textContent.includes('ms'));
    await page.click('#serverPill');
    await until(page, () => document.querySelectorAll('#serverList .srv-opt').length === 5 &&
      document.querySelector('#serverList .srv-opt[data-id="auto"] .set-item-desc').textContent.includes('ms'));
    const rows = await page.$$eval('#serverList .srv-opt', rs => rs.map(r => [
      r.getAttribute('data-id'), r.querySelector('.set-item-title').textContent, r.querySelector('.set-item-desc').textContent,
      getComputedStyle(r.querySelector('.proto-check')).opacity]));
    assert.deepEqual(rows, [
      ['auto', 'Авто', 'Лучший сервер автоматически · 99 ms', '0'],
      ['nl-1', 'Amsterdam', 'Netherlands · 99 ms', '0'],
      ['de-1', 'Frankfurt', 'Germany · 100 ms · Pro', '1'],
      ['fi-1', 'Finland', 'Finland · 249 ms · Pro', '0'],
      ['us-1', 'New York', 'USA · 250 ms', '0'],
    ]);
    // pill colours through the pill's own painter
    const colours = await page.evaluate(() => [99, 100, 249, 250].map(ms => {
      Pickers.paintServerPill('X', false, '', ms);
      return getComputedStyle(document.querySelector('#serverLabel .srv-ping-dot')).color;
    }));
    assert.deepEqual(colours, ['rgb(52, 199, 89)', 'rgb(230, 184, 0)', 'rgb(230, 184, 0)', 'rgb(255, 92, 92)']);
    await page.evaluate(() => Pickers.paintServerPill('X', false, '', -1));
    assert.equal(await text(page, 'serverLabel'), 'X');

    // a Pro location is chosen like any other; disconnected: no reconnect
    const connects = collect(page, '/api/connect'), disconnects = collect(page, '/api/disconnect');
    await page.click('#serverList .srv-opt[data-id="fi-1"]');
    await until(page, () => document.getElementById('serverPanel').style.display === 'none');
    await until(page, () => document.getElementById('serverLabel').textContent.startsWith('Finland'));
    const st = readAppFile(c.sandbox, 'settings.json');
    assert.equal(st.selectedServerId, 'fi-1');
    assert.equal(st.selectedServerHost, '10.0.0.3');

    // the automatic row sends the host with the lowest latency
    await page.click('#serverPill');
    await page.click('#serverList .srv-opt[data-id="auto"]');
    await until(page, () => document.getElementById('serverLabel').textContent.startsWith('✦ Авто'));
    const st2 = readAppFile(c.sandbox, 'settings.json');
    assert.equal(st2.selectedServerId, 'auto');
    assert.equal(st2.selectedServerHost, '10.0.0.1');
    await sleep(900);
    assert.equal(connects.length + disconnects.length, 0);
  } finally { await c.close(); }
});

test('choosing "Авто" before any latency is known sends the recommended host, else the first', async () => {
  const c = await openClient({
    api: { '/api/servers': () => ({ json: SERVERS }), '/api/server-ping': () => 'abort' },
  });
  try {
    const { page } = c;
    await until(page, () => document.getElementById('serverLabel').textContent === 'Frankfurt');
    await page.evaluate(() => { Pickers.renderServerList(); Shared.showPanel('serverPanel'); });
    const posts = collect(page, '/api/server');
    await page.click('#serverList .srv-opt[data-id="auto"]');
    await until(page, () => document.getElementById('serverPanel').style.display === 'none');
    assert.deepEqual(bodyOf(posts[0]), { id: 'auto', host: '10.0.0.2' });
  } finally { await c.close(); }
});

test('a choice while connected reconnects (toast for protocol and server, none for profile)', async () => {
  // The status follows the stored choices, as the client's own does.
  const names = { auto: 'Авто', vk: 'ВКонтакте' };
  let c = null;
  const status = () => {
    const st = c ? readAppFile(c.sandbox, 'settings.json') : {};
    const maskId = st.selectedMaskId || 'auto';
    return { json: statusReply('connected', { protocol: st.selectedProtocol || 'hq', maskId, maskName: names[maskId] || maskId, maskCountryCode: maskId === 'vk' ? 'RU' : '' }) };
  };
  c = await openClient({
    settings: { selectedProtocol: 'hq' },
    api: {
      '/api/status': status,
      '/api/disconnect': () => ({ status: 202, body: '' }),
      '/api/connect': () => ({ status: 202, body: '' }),
      '/api/server-ping': () => ({ json: { ms: 30 } }),
    },
  });
  try {
    const { page } = c;
    await until(page, () => document.getElementById('protoLabel').textContent === 'Усиленный');
    await page.evaluate(() => { window.__toasts = []; new MutationObserver(() => window.__toasts.push(document.getElementById('setToast').textContent)).observe(document.getElementById('setToast'), { childList: true, characterData: true, subtree: true }); });

    await page.click('#protoChip');
    assert.equal(await page.$eval('#protoList [data-proto="hq"]', r => r.classList.contains('on')), true);
    await page.click('#protoList [data-proto="rv"]');
    await waitCalls(c, 1);
    assert.equal(readAppFile(c.sandbox, 'settings.json').selectedProtocol, 'rv');
    assert.deepEqual(await page.evaluate(() => window.__toasts), ['Переподключаемся…']);
    const [d1, k1] = order(c.calls);
    assert.ok(k1.at - d1.at >= 550, 'connect about 600 ms after the disconnect answered');

    await page.click('#maskChip');
    await page.click('#maskList .mask-opt[data-id="vk"]');
    await waitCalls(c, 2);
    assert.equal(readAppFile(c.sandbox, 'settings.json').selectedMaskId, 'vk');
    assert.equal(await text(page, 'maskLabel'), 'ВКонтакте');
    assert.deepEqual(await page.evaluate(() => window.__toasts), ['Переподключаемся…'], 'no toast for a profile');

    await page.click('#serverPill');
    await page.click('#serverList .srv-opt[data-id="de-1"]');
    await waitCalls(c, 3);
    assert.deepEqual(await page.evaluate(() => window.__toasts), ['Переподключаемся…', 'Переподключаемся…']);
  } finally { await c.close(); }
});

function order(calls) {
  const d = calls.filter(x => x.path === '/api/disconnect');
  const k = calls.filter(x => x.path === '/api/connect');
  return [d[d.length - 1], k[k.length - 1]];
}
async function waitCalls(c, n) {
  for (let i = 0; i < 200; i++) {
    if (c.calls.filter(x => x.path === '/api/connect').length >= n) {
      assert.equal(c.calls.filter(x => x.path === '/api/disconnect').length, n);
      return;
    }
    await sleep(25);
  }
  throw new Error('no reconnect ' + n);
}

test('protocol word not in the table shows "Авто" and ticks no row; profile list built in, then replaced', async () => {
  let masksReply = 'abort';
  const c = await openClient({
    api: {
      '/api/status': () => ({ json: statusReply('disconnected', { protocol: 'vless', maskId: 'sber' }) }),
      '/api/masks': () => masksReply,
    },
  });
  try {
    const { page } = c;
    await until(page, () => typeof store.state.status === 'object' && store.state.status.protocol === 'vless');
    assert.equal(await text(page, 'protoLabel'), 'Авто');
    await page.click('#protoChip');
    assert.equal(await page.$$eval('#protoList .on', r => r.length), 0);
    await page.click('#protoClose');

    await page.click('#maskChip');
    const names = await page.$$eval('#maskList .mask-opt', r => r.map(x => x.textContent));
    assert.equal(names.length, 18);
    assert.equal(names[0], '✦Авто');
    assert.equal(names[16], 'Booking.com');
    await sleep(300);
    assert.equal(await page.$$eval('#maskList .mask-opt', r => r.length), 18, 'the built-in list stays when /api/masks fails');
    assert.equal(await page.$eval('#maskList .mask-opt.active', r => r.getAttribute('data-id')), 'sber');
    await page.click('#maskClose');

    masksReply = { json: { masks: [{ id: 'auto', name: 'Авто', countryCode: '' }, { id: 'x1', name: '<b>X</b>', countryCode: 'XX' }] } };
    await page.click('#maskChip');
    await until(page, () => document.querySelectorAll('#maskList .mask-opt').length === 2);
    assert.equal(await page.$eval('#maskList .mask-opt[data-id="x1"] .mask-name', e => e.innerHTML), '&lt;b&gt;X&lt;/b&gt;');
  } finally { await c.close(); }
});
