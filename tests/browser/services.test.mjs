// The web-font and flag-image services: with stand-ins on loopback the page loads the style sheet
// and the flags under its policy; with the services unreachable it still renders cleanly (no
// broken-image icons, the flag slots empty).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  launchBrowser, openPage, scriptApi, screenshot, startSandbox, until,
} from './harness.mjs';

// A 2 x 1 PNG, enough for a flag.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGM4ISf3X07uxH8AECsEBxOnYNoAAAAASUVORK5CYII=', 'base64');

let browser;
let services;
const served = [];

before(async () => {
  browser = await launchBrowser();
  services = http.createServer((req, res) => {
    served.push(req.url);
    if (req.url.startsWith('/css')) {
      res.writeHead(200, { 'content-type': 'text/css' });
      res.end("@font-face{font-family:'Space Grotesk';src:url(/files/sg.woff2) format('woff2')}");
    } else if (req.url.startsWith('/flags/w40/')) {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(PNG);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise(r => services.listen(0, '127.0.0.1', r));
});
after(async () => {
  await browser?.close();
  await new Promise(r => services.close(r));
});

const status = { status: 'disconnected', maskName: 'Госуслуги', maskCountryCode: 'RU' };
const ip = { loading: false, current: { ip: '198.51.100.7', countryCode: 'NL', city: 'Amsterdam', isp: 'Example' } };

test('stand-in services: style sheet and flags load under the policy', async () => {
  const origin = 'http://127.0.0.1:' + services.address().port;
  const sandbox = await startSandbox({ env: { VELMO_FONT_URL: origin + '/css?family=Space+Grotesk', VELMO_FLAG_URL: origin + '/flags' } });
  try {
    const res = await fetch(sandbox.base + '/');
    const csp = res.headers.get('content-security-policy');
    assert.match(csp, new RegExp(`style-src 'sha256-[^']+' ${origin}(;|$)`));
    assert.match(csp, new RegExp(`font-src ${origin}(;|$)`));
    assert.match(csp, new RegExp(`img-src data: ${origin}(;|$)`));

    const { page, context, consoleErrors } = await openPage(browser, sandbox.base, {
      beforeLoad: p => scriptApi(p, { '/api/status': () => ({ json: status }), '/api/ip': () => ({ json: ip }) }),
    });
    await until(page, () => {
      const img = document.querySelector('#ipMain img.flag');
      return img && img.complete && img.naturalWidth > 0;
    });
    await until(page, () => {
      const img = document.getElementById('maskFlagImg');
      return img.complete && img.naturalWidth > 0 && img.style.display !== 'none';
    });
    assert.ok(served.some(u => u.startsWith('/css')));
    assert.ok(served.includes('/flags/w40/nl.png'));
    assert.ok(served.includes('/flags/w40/ru.png'));
    assert.deepEqual(consoleErrors.filter(e => /Content Security Policy|Refused/.test(e)), []);
    await context.close();
  } finally {
    await sandbox.stop();
  }
});

test('unreachable services: the page renders cleanly, flag slots stay empty', async () => {
  const sandbox = await startSandbox({ env: { VELMO_FONT_URL: 'http://127.0.0.1:9/css', VELMO_FLAG_URL: 'http://127.0.0.1:9' } });
  try {
    const { page, context, consoleErrors } = await openPage(browser, sandbox.base, {
      beforeLoad: p => scriptApi(p, { '/api/status': () => ({ json: status }), '/api/ip': () => ({ json: ip }) }),
    });
    await until(page, () => {
      const img = document.querySelector('#ipMain img.flag');
      return img && img.complete && img.style.visibility === 'hidden';
    });
    await until(page, () => document.getElementById('maskFlagImg').style.visibility === 'hidden');
    assert.equal(await page.evaluate(() => document.getElementById('ipMain').textContent), '198.51.100.7Amsterdam');
    assert.deepEqual(consoleErrors.filter(e => /Content Security Policy|Refused/.test(e)), []);
    await screenshot(page, 'services-unreachable');
    await context.close();
  } finally {
    await sandbox.stop();
  }
});
