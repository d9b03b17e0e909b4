// Which way the public-IP lookups leave: while connected through the engine's own inbound (the
// engine double logs every connection it makes), otherwise direct. The three lookup services are
// one loopback server of the test's own that answers each with an address of its own.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { hasEngineDouble, launchBrowser, openPage, screenshot, startSandbox, text, until, waitFor } from './harness.mjs';

const skip = hasEngineDouble() ? false : 'the engine double is not built';

let browser;
let service;
let hits = 0;
before(async () => {
  browser = await launchBrowser();
  service = http.createServer((req, res) => {
    hits += 1;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({
      status: 'success', query: '198.51.100.' + hits, country: 'Netherlands', countryCode: 'NL',
      city: 'Amsterdam', isp: 'Hoster B.V.',
    }));
  });
  await new Promise(resolve => service.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  await browser?.close();
  await new Promise(resolve => service.close(resolve));
});

// Lines of the engine's log that name a connection to the lookup service.
function engineConnections(sandbox) {
  const port = service.address().port;
  let log = '';
  try { log = fs.readFileSync(path.join(sandbox.appDir, 'vpn.log'), 'utf8'); } catch { /* no engine yet */ }
  return log.split('\n').filter(l => l.includes('outbound connection to 127.0.0.1:' + port)).length;
}

// Waits for a finished lookup whose answer came after the service's n-th one; returns its address.
const lookupAfter = (sandbox, n) => waitFor('a lookup answered after answer ' + n, async () => {
  const j = await (await sandbox.api('/api/ip')).json();
  return !j.loading && j.current && Number(j.current.ip.split('.')[3]) > n ? j.current.ip : null;
}, 15000, 100);

describe('the public-IP lookups', { skip }, () => {
  test('go through the engine while connected and direct otherwise', async () => {
    const origin = 'http://127.0.0.1:' + service.address().port;
    const sandbox = await startSandbox({
      env: { VELMO_IP_SERVICE1: origin, VELMO_IP_SERVICE2: 'http://127.0.0.1:9', VELMO_IP_SERVICE3: 'http://127.0.0.1:9' },
    });
    try {
      const { page } = await openPage(browser, sandbox.base);
      // the start-up lookup, before any engine runs
      await until(page, () => /198\.51\.100\./.test(document.getElementById('ipMain').textContent));
      assert.equal(await text(page, 'ipLabel'), 'Ваш IP');
      assert.equal(engineConnections(sandbox), 0);

      const before = hits;
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'connected', undefined, 30000);
      // the lookup after the connect, and the page's own refresh: both through the engine
      const through = await lookupAfter(sandbox, before);
      assert.ok(engineConnections(sandbox) >= 1, 'no connection of the engine reached the lookup service');
      assert.equal(await text(page, 'ipLabel'), 'IP через VPN');
      await until(page, ip => document.getElementById('ipMain').textContent.includes(ip), through);
      await screenshot(page, 'ip-through-engine');

      // disconnected: the lookup reaches the service with no engine in between
      await page.click('#powerWrap');
      await until(page, () => Home.connection.state === 'disconnected' && !Home.connection.disconnecting, undefined, 15000);
      await waitFor('the client disconnected and its lookups ended', async () => {
        const [st, ip] = await Promise.all([sandbox.api('/api/status'), sandbox.api('/api/ip')].map(p => p.then(r => r.json())));
        return st.status === 'disconnected' && !ip.loading;
      }, 15000, 100);
      const seenConnected = engineConnections(sandbox);
      const hitsThen = hits;
      await sandbox.api('/api/ip', { method: 'POST' });
      await lookupAfter(sandbox, hitsThen);
      assert.ok(hits > hitsThen);
      assert.equal(engineConnections(sandbox), seenConnected, 'a lookup while disconnected went through the engine');
    } finally {
      await sandbox.stop();
    }
  });
});
