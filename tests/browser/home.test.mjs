// The home screen: first render, the four state looks, the power button and the status poll's
// rules, the error card and log panel, the IP card, the traffic block, the timer, the Telegram
// button, shared formatters, and the page's requests and policy.
//
// The page is served by the real client in a sandbox. Where a test needs the connection to say
// something at a given moment (echoes, failures, reconnect attempts), it answers the status and
// related requests itself; everything else goes to the client.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPage, scriptApi, screenshot, text, until, visible, sleep, waitFor, recordBeacons, useSandboxAndBrowser,
} from './harness.mjs';
import { waitState } from './page2-helpers.mjs';

const shared = useSandboxAndBrowser();

// A scripted connection: the status the page reads, and what its requests answer.
function scriptedClient(overrides = {}) {
  const s = {
    status: { status: 'disconnected', err: '', maskName: '', maskCountryCode: '', protocol: 'auto', reconnectAttempt: 0 },
    ip: { loading: false, current: { ip: '198.51.100.7', countryCode: 'NL', city: 'Amsterdam', country: 'Netherlands', isp: 'Example Net' } },
    traffic: { uplinkBps: 1536, downlinkBps: 3 * 1048576, uplinkTotal: 2048, downlinkTotal: 5 * 1048576 },
    log: 'engine started\nFATAL something broke\n',
    connectReply: { status: 202, body: '' },
    disconnectReply: { status: 202, body: '' },
    mtproto: { status: 503, body: 'MTProto недоступен' },
  };
  Object.assign(s, overrides);
  const handlers = {
    '/api/status': () => ({ json: s.status }),
    '/api/ip': req => (req.method() === 'POST' ? { status: 202, body: '' } : { json: s.ip }),
    '/api/traffic': () => ({ json: s.traffic }),
    '/api/log': () => ({ body: s.log }),
    '/api/connect': () => s.connectReply,
    '/api/disconnect': () => s.disconnectReply,
    '/api/mtproto': () => s.mtproto,
    '/api/servers': () => ({ json: [] }),
    '/api/updates': () => ({ json: { available: false } }),
  };
  return { s, handlers };
}

async function openScripted(overrides = {}, pageOptions = {}) {
  const { s, handlers } = scriptedClient(overrides);
  let seen;
  const opened = await openPage(shared.browser, shared.sandbox.base, {
    ...pageOptions,
    beforeLoad: async (page, context) => {
      if (pageOptions.beforeLoad) await pageOptions.beforeLoad(page, context);
      seen = await scriptApi(page, handlers);
    },
  });
  return { ...opened, s, seen: () => seen };
}

const look = page => page.evaluate(() => ({
  cur: Home.connection.state,
  screen: document.getElementById('screen').className,
  power: document.getElementById('powerWrap').className,
  label: document.getElementById('statusLabel').textContent,
  sub: document.getElementById('statusSub').textContent,
  glow: getComputedStyle(document.getElementById('bgGlow')).opacity,
  glowSet: document.getElementById('bgGlow').style.opacity,
  timerOpacity: getComputedStyle(document.getElementById('timer')).opacity,
  traffic: getComputedStyle(document.getElementById('trafficStats')).display,
  error: getComputedStyle(document.getElementById('errorCard')).display,
  tg: document.getElementById('tgBtnLabel').textContent,
}));


// Stops the page's fake clock a moment ahead, so that only runFor/fastForward move it.
async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 3000);
}

describe('first render', () => {
  test('the real client serves the page with its policy, and it starts disconnected', async () => {
    const res = await fetch(shared.sandbox.base + '/');
    const csp = res.headers.get('content-security-policy');
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/=]+'/);
    assert.match(csp, /connect-src 'self'/);
    const html = await res.text();
    assert.match(html, /<title>VELMO<\/title>/);
    assert.doesNotMatch(html, /velmo:font/);

    const { page, context, consoleErrors } = await openPage(shared.browser, shared.sandbox.base);
    await until(page, () => typeof Home === 'object' && document.getElementById('maskLabelStar').style.display === 'inline');
    const l = await look(page);
    assert.equal(l.label, 'Отключён');
    assert.equal(l.sub, 'Нажмите для подключения');
    assert.equal(l.screen, '');
    assert.equal(l.power, 'power-wrap');
    assert.equal(l.glow, '0');
    assert.equal(l.timerOpacity, '0');
    assert.equal(l.traffic, 'none');
    assert.equal(l.error, 'none');
    assert.equal(l.tg, 'Telegram прокси');
    assert.equal(await text(page, 'timer'), '00:00:00');
    // The page itself never scrolls.
    const scroll = await page.evaluate(() => [document.documentElement.scrollHeight, innerHeight]);
    assert.ok(scroll[0] <= scroll[1], 'page taller than the window: ' + scroll);
    // Every panel and overlay starts hidden.
    for (const id of ['protoPanel', 'serverPanel', 'maskPanel', 'settingsPanel', 'splitPanel', 'supportPanel',
      'statsPanel', 'diagPanel', 'servicesPanel', 'logPanel', 'linkModal', 'onboard', 'noToken']) {
      assert.equal(await visible(page, id), false, id);
    }
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('setToast')).opacity), '0');
    assert.deepEqual(consoleErrors.filter(e => /Content Security Policy|Refused/.test(e)), []);
    await context.close();
  });

  test('a start-up step that throws shows in the error card, and the steps after it still run', async () => {
    const { page, context, consoleErrors } = await openScripted({}, {
      beforeLoad: async p => p.addInitScript(() => { window.requestAnimationFrame = () => { throw new Error('no frames here'); }; }),
    });
    await until(page, () => getComputedStyle(document.getElementById('errorCard')).display === 'block');
    assert.match(await text(page, 'errorCard'), /^Ошибка страницы: no frames here/);
    await until(page, () => document.getElementById('maskLabelStar').style.display === 'inline' && store.state.status.status === 'disconnected');
    assert.ok(consoleErrors.some(e => /no frames here/.test(e)), JSON.stringify(consoleErrors));
    await context.close();
  });

  test('with the font and flag services off no request leaves for another address', async () => {
    const { page, context, requests } = await openPage(shared.browser, shared.sandbox.base);
    await page.evaluate(() => Shared.setFlagImg(document.getElementById('maskFlagImg'), 'NL'));
    await sleep(2600);  // a couple of poll rounds
    const foreign = requests.filter(u => !u.startsWith(shared.sandbox.base + '/') && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.ok(requests.some(u => u.startsWith(shared.sandbox.base + '/api/')), 'the page talks to the client');
    assert.equal(await page.evaluate(() => document.getElementById('maskFlagImg').hasAttribute('src')), false);
    await context.close();
  });

  test('icon buttons are reachable by keyboard and named by their tooltips', async () => {
    const { page, context } = await openPage(shared.browser, shared.sandbox.base);
    const names = await page.evaluate(() => [...document.querySelectorAll('#screen button')].map(b => ({
      id: b.id, tab: b.tabIndex, name: b.getAttribute('aria-label') || b.title || b.textContent.trim(),
    })));
    for (const b of names) {
      assert.ok(b.tab >= 0, b.id + ' not focusable');
      assert.ok(b.name, b.id + ' has no name');
    }
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => document.activeElement.tagName === 'BUTTON'));
    await context.close();
  });
});

describe('shared helpers', () => {
  // units in the page's language: Cyrillic ones in Russian
  const FORMATS = {
    en: { bytes: ['0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1024.0 MB', '1.00 GB', '5.50 GB'],
      bps: ['0 B/s', '1023 B/s', '1.0 KB/s', '1.5 KB/s', '1.0 MB/s', '2.3 MB/s'] },
    ru: { bytes: ['0 Б', '1023 Б', '1 КБ', '2 КБ', '1024 КБ', '1.0 МБ', '1024.0 МБ', '1.00 ГБ', '5.50 ГБ'],
      bps: ['0 Б/с', '1023 Б/с', '1.0 КБ/с', '1.5 КБ/с', '1.0 МБ/с', '2.3 МБ/с'] },
  };
  for (const [lang, want] of Object.entries(FORMATS)) {
    test(`byte and rate formats (${lang})`, async () => {
      const { page, context } = await openPage(shared.browser, shared.sandbox.base, { lang });
      const got = await page.evaluate(() => ({
        bytes: [0, 1023, 1024, 1536, 1048575, 1048576, 1073741823, 1073741824, 5.5 * 1073741824].map(Shared.fmtBytes),
        bps: [0, 1023, 1024, 1536, 1048576, 2.25 * 1048576].map(Shared.fmtBps),
      }));
      assert.deepEqual(got, want);
      await context.close();
    });
  }

  test('flags: two letters only; one or three letters or none hide the image', async () => {
    const { page, context } = await openPage(shared.browser, shared.sandbox.base);
    const got = await page.evaluate(() => {
      document.documentElement.setAttribute('data-flag-base', 'x');  // the base is read once; test the rule with it
      const img = document.createElement('img');
      const out = {};
      for (const code of ['R', 'RUS', '', null, 'NL']) {
        Shared.setFlagImg(img, code);
        out[String(code)] = { src: img.getAttribute('src'), display: img.style.display };
      }
      Shared.setFlagImg(null, 'NL');  // no element: nothing happens
      return { out, url: Shared.flagUrl('NL'), loc: [Shared.locLabel({ city: 'Berlin', country: 'Germany' }), Shared.locLabel({ city: '', country: 'Germany' }), Shared.locLabel({})] };
    });
    for (const k of ['R', 'RUS', '', 'null']) assert.deepEqual(got.out[k], { src: null, display: 'none' }, k);
    assert.equal(got.url, '');  // services off: no flag addresses at all
    assert.deepEqual(got.loc, ['Berlin', 'Germany', '']);
    await context.close();
  });

  test('two toasts: the second text at once, shown for its own time, not cut short by the first', async () => {
    const { page, context } = await openPage(shared.browser, shared.sandbox.base, { clock: true });
    const shown = () => page.evaluate(() => document.getElementById('setToast').classList.contains('show'));
    await page.evaluate(() => Shared.toast('один'));
    await page.clock.runFor(1000);
    await page.evaluate(() => Shared.toast('два'));
    assert.equal(await text(page, 'setToast'), 'два');
    assert.equal(await shown(), true);
    await page.clock.runFor(1001);
    assert.equal(await shown(), true);
    await page.clock.runFor(1000);
    assert.equal(await shown(), false);
    await context.close();
  });
});

describe('connection behaviour', () => {
  test('connect, connecting look, connected look, disconnect', async () => {
    const { page, context, s, seen } = await openScripted();
    await until(page, () => document.getElementById('ipMain').textContent.includes('198.51.100.7'));
    await screenshot(page, 'home-disconnected');

    await page.click('#powerWrap');
    let l = await look(page);
    assert.equal(l.cur, 'connecting');
    assert.equal(l.screen, 'connecting');
    assert.equal(l.power, 'power-wrap connecting');
    assert.equal(l.label, 'Подключение…');
    assert.equal(l.sub, 'Устанавливаем соединение…');
    assert.equal(l.glowSet, '0');
    await until(page, () => true);
    assert.ok(seen().some(r => r.method === 'POST' && r.path === '/api/connect'));
    await sleep(500);  // let the transitions settle for the picture
    await screenshot(page, 'home-connecting');

    s.status = { ...s.status, status: 'connected', maskName: 'Госуслуги', maskCountryCode: 'RU' };
    s.ip = { loading: false, current: { ip: '203.0.113.50', countryCode: 'DE', city: '', country: 'Germany', isp: 'VPN Hosting' },
      previous: { ip: '198.51.100.7', countryCode: 'NL', city: 'Amsterdam', country: 'Netherlands' } };
    await waitState(page, 'connected');
    l = await look(page);
    assert.equal(l.screen, 'connected');
    assert.equal(l.power, 'power-wrap connected');
    assert.equal(l.label, 'Подключено');
    assert.equal(l.sub, 'Соединение защищено');
    assert.equal(l.glowSet, '1');
    assert.equal(l.traffic, 'block');
    assert.equal(l.tg, 'Telegram защищён VPN');
    assert.equal(await text(page, 'maskLabel'), 'Госуслуги');
    assert.equal(await page.evaluate(() => document.getElementById('maskLabelStar').style.display), 'none');
    // Traffic and the IP card follow within a second or two.
    await until(page, () => document.getElementById('trafUp').textContent === '1.5 КБ/с');
    assert.equal(await text(page, 'trafDown'), '3.0 МБ/с');
    assert.equal(await text(page, 'trafUpTotal'), '2 КБ');
    assert.equal(await text(page, 'trafDownTotal'), '5.0 МБ');
    await until(page, () => document.getElementById('ipMain').textContent.includes('203.0.113.50'));
    assert.equal(await page.evaluate(() => document.getElementById('ipCard').classList.contains('vpn')), true);
    assert.equal(await text(page, 'ipLabel'), 'IP через VPN');
    assert.equal(await text(page, 'ipIsp'), 'VPN Hosting');
    assert.match(await text(page, 'ipTransition'), /198\.51\.100\.7 · Amsterdam.*→.*203\.0\.113\.50 · Germany/);
    assert.ok(await visible(page, 'ipTransition'));
    await until(page, () => document.getElementById('timer').textContent !== '00:00:00');
    await page.mouse.move(210, 470);
    await sleep(900);
    await screenshot(page, 'home-connected');

    // Disconnect: a stale "connected" reply does not bring the connected look back.
    await page.click('#powerWrap');
    l = await look(page);
    assert.equal(l.cur, 'disconnected');
    assert.equal(l.glowSet, '0');
    assert.equal(await text(page, 'timer'), '00:00:00');
    const polls = seen().filter(r => r.path === '/api/status').length;
    await until(page, n => true, polls);
    await sleep(1500);  // at least one poll still says connected
    assert.ok(seen().filter(r => r.path === '/api/status').length > polls);
    assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
    assert.equal(await page.evaluate(() => Home.connection.disconnecting), true);
    assert.ok(seen().some(r => r.method === 'POST' && r.path === '/api/disconnect'));
    s.status = { ...s.status, status: 'disconnected' };
    await until(page, () => !Home.connection.disconnecting);
    assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
    await context.close();
  });

  test('a stale "disconnected" while connecting keeps the connecting look', async () => {
    const { page, context, seen } = await openScripted();
    await until(page, () => typeof Home === 'object');
    await page.click('#powerWrap');
    const before = seen().filter(r => r.path === '/api/status').length;
    await sleep(1500);
    assert.ok(seen().filter(r => r.path === '/api/status').length > before, 'the poll goes on');
    assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
    await context.close();
  });

  test('a second click while connecting cancels the connect, and the server\'s "connecting" echo does not undo it', async () => {
    const { page, context, s, seen } = await openScripted();
    await until(page, () => typeof Home === 'object');
    await page.click('#powerWrap');
    s.status = { ...s.status, status: 'connecting' };
    await until(page, () => store.state.status.status === 'connecting');
    const connects = seen().filter(r => r.path === '/api/connect').length;
    await page.click('#powerWrap');
    await waitFor('the disconnect request', () => seen().some(r => r.method === 'POST' && r.path === '/api/disconnect'));
    assert.equal(seen().filter(r => r.path === '/api/connect').length, connects, 'no second connect');
    assert.equal((await look(page)).label, 'Отключён');
    const polls = seen().filter(r => r.path === '/api/status').length;
    await waitFor('two more polls', () => seen().filter(r => r.path === '/api/status').length >= polls + 2);
    assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
    s.status = { ...s.status, status: 'disconnected' };
    await until(page, () => !Home.connection.disconnecting);
    assert.equal(await page.evaluate(() => Home.connection.state), 'disconnected');
    await context.close();
  });

  for (const [reply, expected] of [[{ status: 409, body: 'already' }, 'connecting'], [{ status: 202, body: '' }, 'connecting'],
    [{ status: 500, body: 'boom' }, 'error'], ['abort', 'error']]) {
    test(`a connect answered ${reply.status || reply} leaves the page ${expected}`, async () => {
      const { page, context, seen } = await openScripted({ connectReply: reply });
      await until(page, () => typeof Home === 'object');
      // Record every look the page takes (the next poll may move it on at once).
      await page.evaluate(() => {
        window.looks = [];
        store.subscribe(['page'], ({ page }) => {
          looks.push([page, document.getElementById('statusLabel').textContent, document.getElementById('statusSub').textContent]);
        });
      });
      await page.click('#powerWrap');
      await until(page, () => true);
      await waitFor('the connect request', () => seen().some(r => r.path === '/api/connect'));
      await sleep(300);
      const looks = await page.evaluate(() => looks);
      const rows = looks.map(l => l.join('|'));
      const connecting = rows.indexOf('connecting|Подключение…|Устанавливаем соединение…');
      assert.ok(connecting >= 0, JSON.stringify(looks));
      if (expected === 'error') {
        assert.ok(rows.indexOf('error|Ошибка|Не удалось подключиться', connecting) > connecting, JSON.stringify(looks));
      } else {
        assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
      }
      await context.close();
    });
  }

  test('a failure of no known kind: error card cut at 180 characters, with Retry; the log opens when asked, "повторить" reconnects', async () => {
    const longErr = 'engine: ' + 'x'.repeat(292);
    const { page, context, s, seen } = await openScripted();
    await until(page, () => typeof Home === 'object');
    await page.click('#powerWrap');
    s.status = { ...s.status, status: 'error', err: longErr };
    await waitState(page, 'error');
    await until(page, () => getComputedStyle(document.getElementById('errorCard')).display === 'block');
    assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-text').textContent), longErr.slice(0, 180) + ' (нажмите для лога)');
    assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-retry').textContent), 'Повторить');
    assert.equal(await text(page, 'statusLabel'), 'Ошибка');
    assert.equal(await text(page, 'statusSub'), '');
    await screenshot(page, 'home-error');
    await sleep(2600);  // more error polls: the log panel does not open by itself
    assert.equal(await visible(page, 'logPanel'), false);
    assert.equal(seen().filter(r => r.path === '/api/log').length, 0);
    await page.click('#errorCard .err-text');
    await until(page, () => document.getElementById('logContent').textContent.includes('FATAL'));
    await screenshot(page, 'log-panel');
    await page.click('#logClose');
    assert.equal(await visible(page, 'logPanel'), false);

    // The error card opens the log; "повторить" hides it and connects again.
    await page.click('#errorCard');
    assert.ok(await visible(page, 'logPanel'));
    const posts = seen().filter(r => r.path === '/api/connect').length;
    s.status = { ...s.status, status: 'connecting', err: '' };
    await page.click('#logRetry');
    assert.equal(await visible(page, 'logPanel'), false);
    assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
    await waitFor('the connect request', () => seen().filter(r => r.path === '/api/connect').length > posts);
    await sleep(100);
    assert.equal(seen().filter(r => r.path === '/api/connect').length, posts + 1);
    await context.close();
  });

  test('an error text holding markup is shown as text', async () => {
    const err = '<img src=x id=evil><b>bold</b> & done';
    const { page, context } = await openScripted({
      status: { status: 'error', err, maskName: '<i>mask</i>', maskCountryCode: '' },
      log: '<script>window.pwned=1</script>',
    });
    await until(page, () => getComputedStyle(document.getElementById('errorCard')).display === 'block');
    assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-text').textContent), err + ' (нажмите для лога)');
    assert.equal(await page.evaluate(() => document.querySelector('#errorCard .err-text').children.length), 0);
    assert.equal(await page.evaluate(() => document.getElementById('evil')), null);
    assert.equal(await text(page, 'maskLabel'), '<i>mask</i>');
    // The log panel, opened from the card, shows the log as text too.
    await page.click('#errorCard .err-text');
    await until(page, () => document.getElementById('logContent').textContent.includes('<script>'));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await context.close();
  });

  test('an error with an empty text shows the error row and no card', async () => {
    const { page, context } = await openScripted({ status: { status: 'error', err: '' } });
    await waitState(page, 'error');
    await sleep(300);
    assert.equal(await text(page, 'statusLabel'), 'Ошибка');
    assert.equal(await text(page, 'statusSub'), 'Не удалось подключиться');
    assert.equal(await visible(page, 'errorCard'), false);
    await context.close();
  });

  test('a reconnect by the server shows the attempt and never the page time-out', async () => {
    const { page, context } = await openScripted({ status: { status: 'connecting', reconnectAttempt: 1 } });
    await waitState(page, 'connecting');
    await until(page, () => document.getElementById('statusSub').textContent === 'Переподключение… попытка 1');
    assert.equal(await text(page, 'statusLabel'), 'Подключение…');
    assert.equal(await page.evaluate(() => Home.connection.connectT0), 0);
    await context.close();
  });

  test('the page times out a connect after 42 s', async () => {
    const { page, context, s } = await openScripted({}, { clock: true });
    await pauseClock(page);
    await page.click('#powerWrap');
    s.status = { ...s.status, status: 'connecting' };
    await page.clock.runFor(41000);
    assert.equal(await page.evaluate(() => Home.connection.state), 'connecting');
    for (let i = 0; i < 20 && (await page.evaluate(() => Home.connection.state)) !== 'error'; i++) await page.clock.runFor(400);
    assert.equal(await page.evaluate(() => Home.connection.state), 'error');
    assert.equal(await text(page, 'statusSub'), 'Таймаут');
    // The server still says connecting: the time-out stays on screen.
    await page.clock.runFor(1200);
    assert.equal(await text(page, 'statusSub'), 'Таймаут');
    await context.close();
  });

  test('the timer reads 01:02:03 after 3723 s connected', async () => {
    const { page, context } = await openScripted({ status: { status: 'connected' } }, { clock: true });
    await waitState(page, 'connected');
    await pauseClock(page);
    // Enter the connected state again at a known moment of the paused clock.
    await page.evaluate(() => { Home.applyState('disconnected', true); Home.applyState('connected', true); });
    await page.clock.fastForward(3723000);
    assert.equal(await text(page, 'timer'), '01:02:03');
    // Hours may pass two digits.
    await page.clock.fastForward(100 * 3600000);
    assert.equal(await text(page, 'timer'), '101:02:03');
    await context.close();
  });
});

describe('IP card', () => {
  test('loading, not found, and no change line for an equal previous address', async () => {
    const { page, context, s } = await openScripted({ ip: { loading: true } });
    await until(page, () => document.getElementById('ipRefresh').disabled);
    assert.equal(await text(page, 'ipMain'), 'Определяется…');
    assert.equal(await page.evaluate(() => document.getElementById('ipRefresh').classList.contains('spinning')), true);
    await page.evaluate(() => IpCard.renderIP({ loading: false }));
    assert.equal(await text(page, 'ipMain'), 'Не удалось определить');
    assert.equal(await page.evaluate(() => document.getElementById('ipRefresh').disabled), false);
    await page.evaluate(() => IpCard.renderIP({ current: { ip: '192.0.2.1', city: 'Riga' }, previous: { ip: '192.0.2.1' } }));
    assert.equal(await visible(page, 'ipTransition'), false);
    assert.equal(await text(page, 'ipMain'), '192.0.2.1Riga');
    s.ip = { loading: true };
    await context.close();
  });

  test('the refresh button gives up after 10 reads', async () => {
    const { page, context, s, seen } = await openScripted({ ip: { loading: false, current: { ip: '192.0.2.9' } } }, { clock: true });
    await until(page, () => document.getElementById('ipMain').textContent.includes('192.0.2.9'));
    await pauseClock(page);
    s.ip = { loading: true, current: { ip: '192.0.2.9' } };  // the lookup never finishes
    const ipGets = () => seen().filter(r => r.path === '/api/ip' && r.method === 'GET').length;
    const before = ipGets();
    await page.$eval('#ipRefresh', b => b.click());
    assert.equal(await page.evaluate(() => document.getElementById('ipRefresh').disabled), true);
    for (let i = 0; i < 60 && (await page.evaluate(() => IpCard.ipCard.refreshing)); i++) {
      await page.clock.runFor(300);
      await sleep(40);
    }
    assert.equal(await page.evaluate(() => IpCard.ipCard.refreshing), false);
    assert.equal(seen().filter(r => r.path === '/api/ip' && r.method === 'POST').length, 1);
    assert.equal(ipGets() - before, 10);
    assert.equal(await page.evaluate(() => document.getElementById('ipRefresh').disabled), false);
    await context.close();
  });
});

describe('Telegram button and window close', () => {
  test('an unavailable proxy says so in the page\'s own message, not in a native dialog', async () => {
    const { page, context } = await openScripted();
    const dialogs = [];
    page.on('dialog', d => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    await page.click('#tgProxyBtn');
    await until(page, () => document.getElementById('setToast').classList.contains('show'));
    assert.equal(await text(page, 'setToast'), 'Telegram прокси недоступен');
    await page.waitForTimeout(400);   // faded in
    await screenshot(page, 'home-telegram-proxy-unavailable');
    await sleep(200);
    assert.deepEqual(dialogs, []);
    await context.close();
  });

  test('a link opens a new window; a link of another kind is not opened', async () => {
    const { page, context, s } = await openScripted({ mtproto: { json: { link: 'https://t.me/proxy?server=x&port=1&secret=y' } } });
    await page.evaluate(() => { window.__opened = []; window.open = (u) => { window.__opened.push(u); return null; }; });
    await page.click('#tgProxyBtn');
    await until(page, () => window.__opened.length === 1);
    s.mtproto = { json: { link: 'javascript:alert(1)' } };
    await page.click('#tgProxyBtn');
    await sleep(300);
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://t.me/proxy?server=x&port=1&secret=y']);
    await context.close();
  });

  test('leaving the page sends the window-close signal', async () => {
    // Beacons sent while a document unloads pass by the browser's request interception, so the
    // page's call is recorded where it survives the reload.
    const { page, context } = await openScripted({}, {
      beforeLoad: async p => recordBeacons(p, { marksData: true }),
    });
    await until(page, () => typeof Home === 'object');
    await page.reload();
    await until(page, () => typeof Home === 'object');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('beacons')), '/api/win-close?token=' + shared.sandbox.token + ' -\n');
    await context.close();
  });
});
