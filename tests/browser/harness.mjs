// Shared harness for the page tests: runs the real client binary in a sandbox of its own
// (temporary APPDATA and TMPDIR, the stand-in service, the engine double when it is built),
// drives headless Chromium through playwright-core, and keeps screenshots as artifacts.
//
// Paths come from the environment (ctest passes them); the defaults suit a debug build:
//   VELMO_BINARY        the client                 build/debug/velmo-vpn
//   VELMO_DEV_SERVICE   the stand-in service       build/debug/tests/velmo-dev-service
//   VELMO_ENGINE_DOUBLE the engine double          build/debug/tests/velmo-engine-double (optional)
//   VELMO_ARTIFACTS     screenshots go here        build/debug/tests/browser-artifacts
//   CHROMIUM            the browser                /usr/bin/chromium
//
// Every client here listens on the fixed ports, so run the suite inside its own network
// namespace: unshare -n -- sh -c 'ip link set lo up && node run-suite.mjs'
//
// A sandbox's processes (client, stand-in service, and the engine, which the client starts in a
// process group of its own) are all ended when the sandbox stops, and also when its test file
// ends without stopping it (a test that failed or timed out): see sandbox-processes.mjs.
// run-suite.mjs puts every sandbox of a run under VELMO_SANDBOX_PARENT and checks at the end
// that none of their processes outlived the suite.

import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { endProcessesUnder, endProcessesUnderNow } from './sandbox-processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, '..', '..');
const buildDir = path.join(sourceRoot, 'build', 'debug');

export const paths = {
  binary: process.env.VELMO_BINARY || path.join(buildDir, 'velmo-vpn'),
  devService: process.env.VELMO_DEV_SERVICE || path.join(buildDir, 'tests', 'velmo-dev-service'),
  engineDouble: process.env.VELMO_ENGINE_DOUBLE || path.join(buildDir, 'tests', 'velmo-engine-double'),
  artifacts: process.env.VELMO_ARTIFACTS || path.join(buildDir, 'tests', 'browser-artifacts'),
  chromium: process.env.CHROMIUM || '/usr/bin/chromium',
};

export const hasEngineDouble = () => fs.existsSync(paths.engineDouble);

// ------------------------------------------------------------------------ processes

function startProcess(program, args, env, logFile) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', out], detached: true });
  child.logFile = logFile;
  child.stdout.on('data', chunk => fs.appendFileSync(logFile, chunk));
  child.on('exit', () => fs.closeSync(out));
  return child;
}

function endProcess(child) {
  return new Promise(resolve => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    try { process.kill(-child.pid, 'SIGKILL'); } catch { try { child.kill('SIGKILL'); } catch { /* gone */ } }
  });
}

async function waitFor(what, fn, limitMs = 20000, stepMs = 25) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await sleep(stepMs);
  }
}

// The stand-in service program: prints its base address on its first line of output.
async function startService(dir, env) {
  const child = spawn(paths.devService, ['--port', '0', '--quiet'], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const err = [];
  child.stderr.on('data', c => err.push(c));
  const lines = readline.createInterface({ input: child.stdout });
  const base = await Promise.race([
    new Promise(resolve => lines.once('line', resolve)),
    new Promise((_, reject) => child.once('exit', code => reject(new Error('stand-in service ended: ' + code + ' ' + Buffer.concat(err))))),
    sleep(15000).then(() => { throw new Error('stand-in service did not start'); }),
  ]);
  lines.on('line', () => {});
  fs.writeFileSync(path.join(dir, 'service-address.txt'), base);
  return { child, base: base.trim() };
}

// The token every "/api/..." request carries. The client makes one up for each run and writes its
// hex to `api-token` in its app data directory (before it starts serving); the app window gets it
// in the page address's fragment.
const tokens = new Map();   // page base address -> token
function clientToken(appDir) {
  const file = path.join(appDir, 'api-token');
  let token = '';
  try { token = fs.readFileSync(file, 'utf8').trim(); } catch { /* reported below */ }
  if (!/^[0-9a-f]{64}$/.test(token)) throw new Error('the client serves but its ' + file + ' holds no token');
  return token;
}

/**
 * Starts a sandboxed client.
 * options.env       extra environment for the client (VELMO_FONT_URL and VELMO_FLAG_URL default to off)
 * options.settings  a settings record written before start (startMinimized is on unless given,
 *                   so the client opens no window of its own)
 * options.engine    false: no engine program at all; true/undefined: the engine double when built
 * options.engineEnv scripted faults for the engine double (its own environment variables)
 */
// Sandboxes not yet stopped, by directory; whatever a test file leaves is ended after it.
const liveSandboxes = new Map();
after(async () => { for (const stop of [...liveSandboxes.values()]) await stop(); });
process.on('exit', () => { for (const dir of liveSandboxes.keys()) endProcessesUnderNow(dir + path.sep); });

export async function startSandbox(options = {}) {
  const dir = fs.mkdtempSync(path.join(process.env.VELMO_SANDBOX_PARENT || os.tmpdir(), 'velmo-page-'));
  const appData = path.join(dir, 'appdata');
  const appDir = path.join(appData, 'velmo-vpn');
  const tmp = path.join(dir, 'tmp');
  const run = path.join(dir, 'run');  // the start-up log and the lock: this user's alone
  for (const d of [appData, appDir, tmp]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(run, { mode: 0o700 });
  fs.writeFileSync(path.join(appDir, 'settings.json'),
    JSON.stringify({ startMinimized: true, closeToTray: true, ...(options.settings || {}) }));

  const baseEnv = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('VELMO_') || k === 'DISPLAY' || k === 'WAYLAND_DISPLAY') continue;
    baseEnv[k] = v;
  }
  baseEnv.APPDATA = appData;
  baseEnv.TMPDIR = tmp;
  baseEnv.XDG_RUNTIME_DIR = run;
  baseEnv.VELMO_REGISTRY_FILE = path.join(dir, 'registry.json');

  let stopped = false;
  const endAll = async () => {
    if (stopped) return;
    stopped = true;
    await endProcess(client);
    await endProcess(service.child);
    await endProcessesUnder(dir + path.sep);
    liveSandboxes.delete(dir);
    if (!process.env.VELMO_KEEP_SANDBOX) fs.rmSync(dir, { recursive: true, force: true });
  };
  let client = null;
  let service = { child: null };
  liveSandboxes.set(dir, endAll);

  service = await startService(dir, baseEnv);
  const env = {
    ...baseEnv,
    VELMO_SERVICE_API: service.base,
    VELMO_SITE_URL: service.base,
    VELMO_FONT_URL: '',
    VELMO_FLAG_URL: '',
    // Public-IP lookups go nowhere (a closed loopback port) unless a test says otherwise.
    VELMO_IP_SERVICE1: 'http://127.0.0.1:9',
    VELMO_IP_SERVICE2: 'http://127.0.0.1:9',
    VELMO_IP_SERVICE3: 'http://127.0.0.1:9',
  };
  if (options.engine !== false && hasEngineDouble()) env.VELMO_ENGINE = paths.engineDouble;
  // No engine at all, even in a client that carries one: VELMO_ENGINE names a program that is not there.
  if (options.engine === false) env.VELMO_ENGINE = path.join(dir, 'no-such-engine');
  Object.assign(env, options.engineEnv || {}, options.env || {});

  client = startProcess(paths.binary, [], env, path.join(dir, 'client-output.txt'));
  const portFile = path.join(appDir, 'port');
  let address;
  try {
    address = await waitFor('the client to listen', () => {
      if (client.exitCode !== null) throw new Error('client ended: ' + fs.readFileSync(client.logFile, 'utf8'));
      try { return fs.readFileSync(portFile, 'utf8').trim() || null; } catch { return null; }
    });
  } catch (e) {
    await endAll();
    throw e;
  }
  const base = 'http://' + address;
  await waitFor('the page to be served', async () => {
    try { return (await fetch(base + '/')).ok; } catch { return false; }
  });
  const token = clientToken(appDir);
  tokens.set(base, token);

  return {
    dir, appDir, tmp, base, address, serviceBase: service.base, client, env, token,
    // A request of the test's own to the client's API, with the token the page would send.
    api: (route, init = {}) => fetch(base + route, { ...init, headers: { ...(init.headers || {}), 'X-Velmo-Token': token } }),
    output: () => { try { return fs.readFileSync(client.logFile, 'utf8'); } catch { return ''; } },
    stop: endAll,
  };
}

/**
 * One sandboxed client and one browser for a whole test file: registers the file's before and
 * after hooks and returns an object whose `sandbox` and `browser` are set once they have started.
 * options: those of startSandbox.
 */
export function useSandboxAndBrowser(options) {
  const shared = { sandbox: undefined, browser: undefined };
  before(async () => {
    shared.sandbox = await startSandbox(options);
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.sandbox?.stop();
  });
  return shared;
}

// -------------------------------------------------------------------------- browser

export async function launchBrowser() {
  return chromium.launch({
    executablePath: paths.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
  });
}

/**
 * Opens the client page in a fresh browser context (its own storage) sized like the app window.
 * options.locale     browser language (default "ru-RU")
 * options.onboarded  true (default): onboarding is marked finished before load
 * options.lang       a stored language word, if any
 * options.clock      install Playwright's clock before load
 * options.beforeLoad async (page, context) => {}: routes and the like before the first request
 * options.token      the token in the address's fragment (default: the sandbox's; null: none)
 * options.code       a launch code for the fragment instead ("#code=", as the client's own window has)
 * Returns { page, context, requests, consoleErrors }: every request URL the page made and
 * every error printed on its console (CSP violations appear there).
 */
export async function openPage(browser, base, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 420, height: 780 },
    deviceScaleFactor: 1,
    locale: options.locale || 'ru-RU',
  });
  const page = await context.newPage();
  const requests = [];
  const consoleErrors = [];
  page.on('request', r => requests.push(r.url()));
  page.on('console', m => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', e => consoleErrors.push(String(e)));
  const storage = {};
  if (options.onboarded !== false) storage.onboarded = '1';
  if (options.lang) storage.lang = options.lang;
  if (Object.keys(storage).length) {
    await page.addInitScript(s => {
      for (const [k, v] of Object.entries(s)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
    }, storage);
  }
  if (options.clock) await page.clock.install();
  if (options.beforeLoad) await options.beforeLoad(page, context);
  const token = options.token === undefined ? tokens.get(base) : options.token;
  const fragment = options.code ? '#code=' + options.code : token ? '#token=' + token : '';
  await page.goto(base + '/?app=1' + fragment);
  return { page, context, requests, consoleErrors };
}

/**
 * Answers "/api/<name>" requests from the test instead of the client. `handlers` maps a path
 * ("/api/status") to a function (request) => reply, where a reply is
 * { status, json } | { status, body, contentType } | 'abort' | undefined (pass on to the client).
 * Returns a log of the handled requests ({ method, path, at }).
 */
export async function scriptApi(page, handlers) {
  const seen = [];
  await page.route(url => handlers[new URL(url).pathname] !== undefined, async route => {
    const req = route.request();
    const p = new URL(req.url()).pathname;
    seen.push({ method: req.method(), path: p, at: Date.now() });
    let reply;
    try { reply = await handlers[p](req); } catch (e) { reply = { status: 500, body: String(e) }; }
    if (reply === undefined) return route.continue();
    if (reply === 'abort') return route.abort('connectionrefused');
    if (reply.json !== undefined) {
      return route.fulfill({ status: reply.status || 200, contentType: 'application/json', body: JSON.stringify(reply.json) + '\n' });
    }
    return route.fulfill({ status: reply.status || 200, contentType: reply.contentType || 'text/plain; charset=utf-8', body: reply.body || '' });
  });
  return seen;
}

/**
 * Records each beacon the page sends, one line each, in the window's session storage (key
 * "beacons"), where it survives the unload that sent it: beacons sent while a document unloads
 * pass by the browser's request interception. A line is the beacon's address, followed by " -"
 * (no data) or " data" when `marksData` is set.
 */
export function recordBeacons(page, { marksData = false } = {}) {
  return page.addInitScript(marks => {
    const send = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = (url, data) => {
      const mark = marks ? ' ' + (data === undefined ? '-' : 'data') : '';
      sessionStorage.setItem('beacons', (sessionStorage.getItem('beacons') || '') + url + mark + '\n');
      return send(url, data);
    };
  }, marksData);
}

// Saves a screenshot under the artifacts directory; returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(paths.artifacts, { recursive: true });
  const file = path.join(paths.artifacts, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// Waits until fn (run in the page) returns something truthy; returns it.
export async function until(page, fn, arg, timeout = 15000) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 25 });
  return handle.jsonValue();
}

export const text = (page, id) => page.evaluate(i => document.getElementById(i).textContent, id);
export const visible = (page, id) => page.evaluate(i => {
  const e = document.getElementById(i);
  const s = getComputedStyle(e);
  return s.display !== 'none' && s.visibility !== 'hidden' && e.getClientRects().length > 0;
}, id);
export { sleep, waitFor };
