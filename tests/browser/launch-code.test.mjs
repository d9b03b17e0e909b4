// The client's own window is started with a one-time launch code in its address, not the token
// (a command line is readable by every local user): the page trades the code for the token once,
// keeps the token for reloads, and a second page with the same code gets nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openPage, until, visible, useSandboxAndBrowser } from './harness.mjs';

// A stand-in for the window's browser: it records the address the client gives it and ends.
const scriptDir = fs.mkdtempSync(path.join(process.env.VELMO_SANDBOX_PARENT || os.tmpdir(), 'velmo-page-browser-'));
const argsFile = path.join(scriptDir, 'args.txt');
const browserScript = path.join(scriptDir, 'stand-in-browser');
fs.writeFileSync(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" > '${argsFile}.tmp' && mv '${argsFile}.tmp' '${argsFile}'\n`, { mode: 0o755 });

const shared = useSandboxAndBrowser({ env: { VELMO_BROWSER: browserScript } });

// Asks the client to open its window and returns the launch code its address carries.
async function launchCode() {
  fs.rmSync(argsFile, { force: true });
  assert.equal((await shared.sandbox.api('/api/show', { method: 'POST' })).status, 200);
  for (let i = 0; i < 200 && !fs.existsSync(argsFile); i++) await new Promise(r => setTimeout(r, 50));
  const arg = fs.readFileSync(argsFile, 'utf8').trim();
  const m = /^--app=http:\/\/127\.0\.0\.1:\d+\/\?app=1#code=([0-9a-f]{64})$/.exec(arg);
  assert.ok(m, arg);
  assert.ok(!arg.includes(shared.sandbox.token), 'the token is on the command line');
  return m[1];
}

test('the window trades its launch code once for the token and keeps it across a reload', async () => {
  const code = await launchCode();
  const { page, context } = await openPage(shared.browser, shared.sandbox.base, { code });
  await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён');
  assert.equal(await page.evaluate(() => location.href), shared.sandbox.base + '/?app=1');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), shared.sandbox.token);
  assert.equal(await visible(page, 'noToken'), false);
  await page.reload();
  await until(page, () => document.getElementById('statusLabel').textContent === 'Отключён' && typeof Home === 'object');
  assert.equal(await visible(page, 'noToken'), false);

  // The same code again, in another window: spent, so no token and the tray hint.
  const second = await openPage(shared.browser, shared.sandbox.base, { code });
  await until(second.page, () => getComputedStyle(document.getElementById('noToken')).display === 'flex');
  assert.equal(await second.page.evaluate(() => sessionStorage.getItem('token')), null);
  await second.context.close();
  await context.close();
});

test('a code the client never made gives no token', async () => {
  const { page, context } = await openPage(shared.browser, shared.sandbox.base, { code: '0'.repeat(64) });
  await until(page, () => getComputedStyle(document.getElementById('noToken')).display === 'flex');
  await context.close();
  fs.rmSync(scriptDir, { recursive: true, force: true });
});
