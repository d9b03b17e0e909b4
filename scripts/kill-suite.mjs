// The kill suite's driver (run it through scripts/kill-suite.sh). Starts the client again and
// again in a sandbox app data directory, with the stand-in service and the engine double, keeps
// it busy (settings saves, token refreshes, connects, disconnects, sessions long enough to be
// recorded) and SIGKILLs it at a random moment. After each kill the next start must find:
//   - every JSON file of the app data directory parseable;
//   - no temporary file of a dead writer ("<name>.tmp-<pid>-<hex>") left behind;
//   - no engine of the sandbox still running;
//   - the system proxy values (the registry stand-in file) cleared.
//   node scripts/kill-suite.mjs <build dir> [kills] [seed]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { sleep, waitForHttp } from './lib/local-http.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build/debug');
const kills = Number(process.argv[3] ?? 100);
let seed = Number(process.argv[4] ?? Date.now() % 2147483647) || 1;
const client = path.join(buildDir, 'velmo-vpn');
const engine = path.join(buildDir, 'tests', 'velmo-engine-double');
const service = path.join(buildDir, 'tests', 'velmo-dev-service');
const servicePort = 18080;

// A small seeded generator, so that a failing run can be repeated with its seed.
function random() {
    seed = (seed * 48271) % 2147483647;
    return (seed - 1) / 2147483646;
}
const between = (low, high) => low + Math.floor(random() * (high - low + 1));

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-kill-suite-'));
const appData = path.join(root, 'appdata');
const appDir = path.join(appData, 'velmo-vpn');
const tmp = path.join(root, 'tmp');
const bin = path.join(root, 'bin');
const registry = path.join(root, 'registry.json');
const run = path.join(root, 'run');  // XDG_RUNTIME_DIR: the start-up log and the lock
const startLog = path.join(run, 'vmvpn-debug.log');
for (const dir of [appData, tmp, bin]) fs.mkdirSync(dir, { recursive: true });
fs.mkdirSync(run, { recursive: true, mode: 0o700 });
// Nothing in the sandbox opens a window or a browser.
fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });

const env = {};
for (const [key, value] of Object.entries(process.env)) {
    if (key === 'DISPLAY' || key === 'WAYLAND_DISPLAY' || key.startsWith('VELMO_')) continue;
    env[key] = value;
}
Object.assign(env, {
    APPDATA: appData,
    TMPDIR: tmp,
    XDG_RUNTIME_DIR: run,
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    VELMO_REGISTRY_FILE: registry,
    VELMO_ENGINE: engine,
    VELMO_SERVICE_API: `http://127.0.0.1:${servicePort}`,
    VELMO_SITE_URL: `http://127.0.0.1:${servicePort}`,
    // Public lookups go nowhere: nothing leaves the machine.
    VELMO_IP_SERVICE: 'http://127.0.0.1:9/ip',
    ASAN_OPTIONS: 'detect_leaks=0',
});

const failures = [];
const figures = { kills: 0, starts: 0, requests: 0, sessions: 0, tempFilesCleaned: 0, enginesEnded: 0 };
const fail = (round, what) => {
    failures.push(`round ${round}: ${what}`);
    console.error(`FAIL round ${round}: ${what}`);
};

function startProcess(program, args, output) {
    const out = fs.openSync(path.join(root, output), 'a');
    const child = spawn(program, args, { env, cwd: root, stdio: ['ignore', out, out], detached: true });
    fs.closeSync(out);
    child.on('error', () => {});
    return child;
}

function startLines() {
    try {
        return fs.readFileSync(startLog, 'utf8').split('\n').filter((l) => l.includes('HTTP server started on'));
    } catch {
        return [];
    }
}

// Starts the client and waits until it serves; its API address, or null.
async function startClient(round) {
    const before = startLines().length;
    const child = startProcess(client, [], 'client-output.txt');
    let exited = false;
    child.on('exit', () => (exited = true));
    for (let i = 0; i < 1500; ++i) {
        const lines = startLines();
        if (lines.length > before) {
            figures.starts++;
            return { child, address: lines[lines.length - 1].replace(/.*started on /, '').trim() };
        }
        if (exited) break;
        await sleep(20);
    }
    fail(round, 'the client did not come up (see client-output.txt in the sandbox)');
    try { process.kill(child.pid, 'SIGKILL'); } catch {}
    return null;
}

function apiToken() {
    try {
        return fs.readFileSync(path.join(appDir, 'api-token'), 'utf8').trim();
    } catch {
        return null;
    }
}

// One request to the client's API; resolves with the status (0 when the connection failed).
function send(address, method, route, body) {
    const [host, port] = address.split(':');
    const headers = { Host: address };
    const token = apiToken();
    if (token) headers['X-Velmo-Token'] = token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    figures.requests++;
    return new Promise((resolve) => {
        const req = http.request({ host, port: Number(port), method, path: route, headers, agent: false, timeout: 30000 },
            (res) => {
                let text = '';
                res.setEncoding('utf8');
                res.on('data', (chunk) => (text += chunk));
                res.on('end', () => resolve({ status: res.statusCode, text }));
                res.on('error', () => resolve({ status: 0, text }));
            });
        req.on('error', () => resolve({ status: 0, text: '' }));
        req.on('timeout', () => req.destroy());
        if (body !== undefined) req.write(body);
        req.end();
    });
}

const choice = (list) => list[between(0, list.length - 1)];
function randomSettings() {
    return JSON.stringify({
        closeToTray: random() < 0.5,
        startMinimized: true,
        autoConnect: random() < 0.2,
        runAtStartup: random() < 0.5,
        selectedMaskId: choice(['auto', 'rv-1', 'rv-2']),
        selectedProtocol: choice(['auto', 'vless', 'hysteria2']),
        selectedServerId: choice(['', 'nl-1']),
        selectedServerHost: '',
        killSwitch: random() < 0.2,
        adBlocker: random() < 0.5,
        locale: choice(['ru', 'en']),
    });
}

// Keeps the client busy with writes of every kind until it dies.
function busy(address, stop) {
    const jobs = [];
    const loop = async (step) => {
        while (!stop.done) await step();
    };
    // Nothing of this round reaches the client of the next one.
    const request = (...args) => (stop.done ? Promise.resolve({ status: 0, text: '' }) : send(...args));
    jobs.push(loop(async () => {
        await request(address, 'POST', '/api/settings', randomSettings());
        await sleep(between(0, 30));
    }));
    jobs.push(loop(async () => {
        // Access tokens outlive nothing (the service's are shorter than the expiry margin):
        // every account call refreshes and writes the pair.
        await request(address, 'GET', choice(['/api/subscription', '/api/servers']));
        await sleep(between(0, 50));
    }));
    jobs.push(loop(async () => {
        await request(address, 'POST', '/api/connect');
        await sleep(between(0, 1500));
        await request(address, 'POST', '/api/disconnect');
        await sleep(between(0, 300));
    }));
    return jobs;
}

const request = send;

async function waitForStatus(address, wanted, limitMs) {
    for (const end = Date.now() + limitMs; Date.now() < end;) {
        const reply = await request(address, 'GET', '/api/status');
        if (reply.status === 200 && JSON.parse(reply.text).status === wanted) return true;
        await sleep(100);
    }
    return false;
}

function processes() {
    const out = [];
    for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
            const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
            if (state === 'Z' || state === 'X') continue;
            const exe = fs.readlinkSync(`/proc/${pid}/exe`);
            out.push({ pid: Number(pid), exe });
        } catch {}
    }
    return out;
}
// Engines of this sandbox: programs started from a file inside it (a replaced file reads
// "<path> (deleted)").
const sandboxEngines = () => processes().filter((p) => p.exe.startsWith(appDir + path.sep));

const tempName = /\.tmp-(\d+)-[0-9a-f]+$/;

// What the last start must have left behind it.
async function checkAfterStart(round, clientPid) {
    let names = [];
    try {
        names = fs.readdirSync(appDir);
    } catch {}
    for (const name of names) {
        const match = tempName.exec(name);
        // The running client may be in the middle of a save; any other writer is dead.
        if (match && Number(match[1]) !== clientPid) fail(round, `temporary file of a dead writer left: ${name}`);
        if (!name.endsWith('.json')) continue;
        let text;
        try {
            text = fs.readFileSync(path.join(appDir, name), 'utf8');
            JSON.parse(text);
        } catch (e) {
            fail(round, `${name} does not parse: ${e.message}: ${JSON.stringify((text ?? '').slice(0, 200))}`);
        }
    }
    if (fs.existsSync(registry)) {
        try {
            const values = JSON.stringify(JSON.parse(fs.readFileSync(registry, 'utf8')));
            const enabled = /"ProxyEnable":1\b/.test(values);
            const server = /"ProxyServer":"[^"]*127\.0\.0\.1:2080/.test(values);
            if (enabled && server) fail(round, `the system proxy still points at the engine: ${values}`);
        } catch (e) {
            fail(round, `the registry file does not parse: ${e.message}`);
        }
    }
    // The start ends the engines an earlier run left; give the system a moment to reap them.
    let engines = sandboxEngines();
    for (let i = 0; i < 100 && engines.length > 0; ++i) {
        await sleep(20);
        engines = sandboxEngines();
    }
    for (const e of engines) {
        fail(round, `engine left running: pid ${e.pid} ${e.exe}`);
        try { process.kill(e.pid, 'SIGKILL'); } catch {}
    }
}

async function main() {
    for (const program of [client, engine, service]) {
        if (!fs.existsSync(program)) throw new Error(`missing ${program}: build it first`);
    }
    const serviceChild = startProcess(service, ['--port', String(servicePort), '--quiet', '--access-lifetime', '1'],
        'service-output.txt');
    await waitForHttp(servicePort, 10000);

    const began = Date.now();
    const firstSeed = seed;
    for (let round = 1; round <= kills; ++round) {
        const started = await startClient(round);
        if (!started) break;
        const { child, address } = started;
        await checkAfterStart(round, child.pid);
        if (round === 1 || between(1, 12) === 1) {
            // Now and then a session long enough to be recorded (5 s), ended by a disconnect
            // during which the client is killed.
            await request(address, 'POST', '/api/connect');
            if (await waitForStatus(address, 'connected', 15000)) {
                figures.sessions++;
                await sleep(5200);
                void request(address, 'POST', '/api/disconnect');
                await sleep(between(0, 40));
            } else if (round === 1) {
                fail(round, 'the client could not connect (see vpn.log in the sandbox)');
            }
        } else {
            const stop = { done: false };
            const jobs = busy(address, stop);
            await sleep(between(50, 2500));
            stop.done = true;
            void jobs;
        }
        process.kill(child.pid, 'SIGKILL');
        await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.on('exit', resolve)));
        figures.kills++;
        const leftovers = fs.existsSync(appDir) ? fs.readdirSync(appDir).filter((n) => tempName.test(n)).length : 0;
        figures.tempFilesCleaned += leftovers;
        figures.enginesEnded += sandboxEngines().length;
        if (round % 50 === 0) console.log(`${round} kills, ${((Date.now() - began) / 1000).toFixed(0)} s`);
    }

    // The start after the last kill is checked too, then the client quits in order.
    const last = await startClient(kills + 1);
    if (last) {
        await checkAfterStart(kills + 1, last.child.pid);
        await request(last.address, 'POST', '/api/shutdown');
        for (let i = 0; i < 250 && last.child.exitCode === null && last.child.signalCode === null; ++i) await sleep(20);
        try { process.kill(last.child.pid, 'SIGKILL'); } catch {}
    }
    for (const e of sandboxEngines()) {
        fail(kills + 1, `engine still running after the client quit: pid ${e.pid}`);
        try { process.kill(e.pid, 'SIGKILL'); } catch {}
    }
    try { process.kill(serviceChild.pid, 'SIGTERM'); } catch {}

    const seconds = ((Date.now() - began) / 1000).toFixed(1);
    console.log(`kill suite: ${figures.kills} kills in ${seconds} s (seed ${firstSeed}); ${figures.starts} starts, ` +
        `${figures.requests} requests, ${figures.sessions} recorded-length sessions; left by the kills and ` +
        `cleaned up by the next start: ${figures.tempFilesCleaned} temporary files, ${figures.enginesEnded} engines`);
    if (failures.length > 0) {
        console.error(`${failures.length} failures; the sandbox is kept in ${root}`);
        process.exit(1);
    }
    fs.rmSync(root, { recursive: true, force: true });
}

main().catch((e) => {
    console.error(e);
    console.error(`the sandbox is kept in ${root}`);
    process.exit(2);
});
