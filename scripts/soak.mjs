// The soak's driver (run it through scripts/soak.sh, which builds and gives it a network namespace).
//
//   node scripts/soak.mjs <build dir> soak [minutes]
//     Runs the client for that many minutes in a sandbox, with the stand-in service and the engine
//     double, the way a user leaves it open: connected, traffic flowing through the engine's
//     inbound 127.0.0.1:2080, the page's polls (status and traffic every second, stats and the
//     public IP every 30 s), and a disconnect and a connect every minute. Each minute it samples
//     the client's memory, threads and descriptors while connected and again right after the
//     disconnect, prints a line of the table, and at the end the growth against the aims.
//     Ends with 1 when an API request fails, traffic fails while connected, or the client dies.
//
//   node scripts/soak.mjs <build dir> idle [seconds]
//     The idle figures: threads, descriptors and memory of the client just started (not
//     connected, no page), its CPU over <seconds> (default 60) with nothing open, then with the
//     page open in headless Chromium and polling.
//
// Environment: VELMO_SOAK_ENV adds variables to the client's environment (blank-separated
// NAME=VALUE pairs, e.g. "GLIBC_TUNABLES=glibc.malloc.arena_max=2"), to measure their effect.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { sleep, waitForHttp } from './lib/local-http.mjs';

const buildDir = path.resolve(process.argv[2] ?? 'build/release');
const mode = process.argv[3] ?? 'soak';
const client = path.join(buildDir, 'velmo-vpn');
const engine = path.join(buildDir, 'tests', 'velmo-engine-double');
const service = path.join(buildDir, 'tests', 'velmo-dev-service');
const servicePort = 18080;
const proxyPort = 2080;
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

const stamp = () => new Date().toISOString().slice(11, 19);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-soak-'));
const appData = path.join(root, 'appdata');
const appDir = path.join(appData, 'velmo-vpn');
const tmp = path.join(root, 'tmp');
const bin = path.join(root, 'bin');
const run = path.join(root, 'run');  // XDG_RUNTIME_DIR: the start-up log and the lock
for (const dir of [appData, appDir, tmp, bin]) fs.mkdirSync(dir, { recursive: true });
fs.mkdirSync(run, { recursive: true, mode: 0o700 });
// No window, no browser: the client runs in its headless tray.
fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
fs.writeFileSync(path.join(appDir, 'settings.json'), JSON.stringify({ startMinimized: true, closeToTray: true }));

// ------------------------------------------------------------------ processes and clean-up

const children = [];
function startProcess(program, args, output, env) {
    const out = fs.openSync(path.join(root, output), 'a');
    const child = spawn(program, args, { env, cwd: root, stdio: ['ignore', out, out], detached: true });
    fs.closeSync(out);
    child.on('error', () => {});
    children.push(child);
    return child;
}
const alive = (child) => child.exitCode === null && child.signalCode === null;

// Every process whose program lies in the sandbox (the engine copies), for the clean-up.
function sandboxProcesses() {
    const out = [];
    for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        try {
            if (fs.readlinkSync(`/proc/${pid}/exe`).startsWith(root + path.sep)) out.push(Number(pid));
        } catch {}
    }
    return out;
}

let cleaning = null;
async function cleanUp() {
    cleaning ??= (async () => {
        for (const child of children.slice().reverse()) {
            if (!alive(child)) continue;
            try { process.kill(-child.pid, 'SIGTERM'); } catch {}
            for (let i = 0; i < 100 && alive(child); ++i) await sleep(50);
            try { process.kill(-child.pid, 'SIGKILL'); } catch {}
        }
        for (const pid of sandboxProcesses()) {
            try { process.kill(pid, 'SIGKILL'); } catch {}
        }
    })();
    return cleaning;
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
        console.error(`soak: ${signal}, cleaning up`);
        traffic.on = false;
        void cleanUp().then(() => process.exit(130));
    });
}

// ------------------------------------------------------------------ the local target and fake IP service

// Serves "/data?bytes=N" (N bytes, for the traffic through the engine) and the first public-IP
// service's answer, so that nothing leaves the machine.
const chunk = Buffer.alloc(64 * 1024, 'velmo soak ');
function startTarget() {
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://x');
        if (url.pathname === '/data') {
            let left = Math.min(Number(url.searchParams.get('bytes') || chunk.length), 16 << 20);
            res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': left });
            const more = () => {
                while (left > 0) {
                    const n = Math.min(left, chunk.length);
                    left -= n;
                    if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return res.once('drain', more);
                }
                res.end();
            };
            return more();
        }
        if (url.pathname.startsWith('/json')) {
            res.writeHead(200, { 'Content-Type': 'application/json' });
            return res.end(JSON.stringify({ status: 'success', query: '198.51.100.23', country: 'Netherlands',
                countryCode: 'NL', city: 'Amsterdam', isp: 'Soak Networks' }));
        }
        res.writeHead(404);
        res.end();
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ------------------------------------------------------------------ the client's API

let address = null;
let token = null;
// One keep-alive connection for the page's requests, as a browser tab mostly uses: the
// client's descriptor count then holds it steadily rather than a varying number of them.
const pageAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const failures = [];
let requests = 0;

function api(method, route, body) {
    const [host, port] = address.split(':');
    const headers = { Host: address, 'X-Velmo-Token': token };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    requests++;
    return new Promise((resolve) => {
        const req = http.request({ host, port: Number(port), method, path: route, headers, agent: pageAgent, timeout: 30000 },
            (res) => {
                let text = '';
                res.setEncoding('utf8');
                res.on('data', (c) => (text += c));
                res.on('end', () => resolve({ status: res.statusCode, text }));
                res.on('error', (e) => resolve({ status: 0, text: String(e) }));
            });
        req.on('error', (e) => resolve({ status: 0, text: String(e) }));
        req.on('timeout', () => req.destroy(new Error('no answer in 30 s')));
        if (body !== undefined) req.write(body);
        req.end();
    });
}

// An API request that must answer with one of `wanted`; a failure is recorded.
async function must(method, route, wanted = [200]) {
    const reply = await api(method, route);
    if (!wanted.includes(reply.status)) {
        failures.push(`${stamp()} ${method} ${route}: ${reply.status} ${reply.text.slice(0, 200)}`);
        console.error(`FAIL ${method} ${route}: ${reply.status} ${reply.text.slice(0, 200)}`);
    }
    return reply;
}

let lastStatus = '';
async function status() {
    const reply = await must('GET', '/api/status');
    if (reply.status === 200) {
        try { lastStatus = JSON.parse(reply.text).status; } catch { failures.push(`${stamp()} /api/status: not JSON`); }
    }
    return lastStatus;
}

async function waitForStatus(wanted, limitMs) {
    for (const end = Date.now() + limitMs; Date.now() < end;) {
        if (await status() === wanted) return true;
        await sleep(200);
    }
    return false;
}

// ------------------------------------------------------------------ figures of a process

function cpuTicks(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
}

function sample(pid) {
    const statusText = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (text, name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text) ?? [])[1] ?? NaN);
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return {
        rss: field(statusText, 'VmRSS'),
        priv: field(rollup, 'Private_Clean') + field(rollup, 'Private_Dirty'),
        // What the client has written itself (heap, stacks, relocated library data): the pages
        // nothing can take back without swap, which is what Windows counts as private bytes.
        // The rest of `priv` is program and library file pages only this process maps.
        dirty: field(rollup, 'Private_Dirty') + field(rollup, 'Swap'),
        threads: field(statusText, 'Threads'),
        fds: fs.readdirSync(`/proc/${pid}/fd`).length,
        anon: anonymousPrivate(pid),
        ticks: cpuTicks(pid),
        at: Date.now(),
    };
}

// Private memory of the client by kind of mapping, from /proc/<pid>/smaps (kB).
function privateByMapping(pid) {
    const text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
    const kinds = {};
    let name = null;
    let size = 0;
    let lastEnd = null;
    let lib = null;
    const libs = {};
    for (const line of text.split('\n')) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (head) {
            lib = null;
            const start = parseInt(head[1], 16);
            const end = parseInt(head[2], 16);
            const perms = head[3];
            const file = head[4];
            size = (end - start) / 1024;
            if (file === '[heap]') name = '[heap] (main arena)';
            else if (file === '[stack]') name = '[stack] (main thread)';
            else if (file.startsWith('/')) {
                const base = path.basename(file.replace(/ \(deleted\)$/, ''));
                const part = perms.includes('w') ? 'data' : perms.includes('x') ? 'code' : 'read-only and relocated';
                name = base === path.basename(client) ? `velmo-vpn ${part}` : `shared libraries ${part}`;
                libs[base] = (libs[base] ?? 0);
                lib = base;
            }
            else if (file) name = file;
            // Anonymous: a guard page (---p) right before a mapping of 8 MB or so is a thread
            // stack; 64 MB-aligned reservations of 64 MB in pieces are glibc arenas.
            else if (perms === '---p') name = size <= 64 ? 'anon guard pages' : 'anon reserved (---p, arena tails)';
            else if (size < 65536 && start % (64 << 20) === 0) name = 'anon glibc arenas (64 MB heaps)';
            else if (lastEnd !== null && lastEnd === start && size >= 16 && size <= 16384) name = 'anon thread stacks';
            else name = 'anon other';
            lastEnd = perms === '---p' && size <= 64 ? end : null;
            kinds[name] ??= { priv: 0, rss: 0, size: 0, count: 0 };
            kinds[name].size += size;
            kinds[name].count++;
            continue;
        }
        const m = /^(Private_Clean|Private_Dirty|Rss):\s+(\d+) kB/.exec(line);
        if (m && name) {
            if (m[1] === 'Rss') kinds[name].rss += Number(m[2]);
            else {
                kinds[name].priv += Number(m[2]);
                if (lib) libs[lib] += Number(m[2]);
            }
        }
    }
    return { kinds: Object.entries(kinds).sort((a, b) => b[1].priv - a[1].priv), libs };
}

// Private memory of the heap and of anonymous mappings (the allocator's and the threads'), kB.
function anonymousPrivate(pid) {
    return privateByMapping(pid).kinds.filter(([kind]) => kind.startsWith('anon') || kind.startsWith('['))
        .reduce((sum, [, v]) => sum + v.priv, 0);
}

function printMappings(pid, title) {
    console.log(`\n${title}: private memory by mapping (kB)`);
    console.log('  private      rss   mappings  kind');
    const { kinds, libs } = privateByMapping(pid);
    for (const [kind, v] of kinds) {
        if (v.priv === 0 && v.rss === 0) continue;
        console.log(`  ${String(v.priv).padStart(7)}  ${String(v.rss).padStart(7)}  ${String(v.count).padStart(9)}  ${kind}`);
    }
    const top = Object.entries(libs).filter(([name]) => name !== path.basename(client)).sort((a, b) => b[1] - a[1]).slice(0, 6);
    console.log(`  private of the libraries, most first: ${top.map(([n, v]) => `${n} ${v}`).join(', ')}`);
}

// ------------------------------------------------------------------ the client

async function startAll(target) {
    for (const program of [client, engine, service]) {
        if (!fs.existsSync(program)) throw new Error(`missing ${program}: build it first`);
    }
    const base = {};
    for (const [key, value] of Object.entries(process.env)) {
        if (key === 'DISPLAY' || key === 'WAYLAND_DISPLAY' || key.startsWith('VELMO_')) continue;
        base[key] = value;
    }
    Object.assign(base, { APPDATA: appData, TMPDIR: tmp, XDG_RUNTIME_DIR: run, PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` });
    const serviceChild = startProcess(service, ['--port', String(servicePort), '--quiet'], 'service-output.txt', base);
    await waitForHttp(servicePort, 5000, () => alive(serviceChild));
    if (!alive(serviceChild)) throw new Error('the stand-in service ended at start (see service-output.txt)');
    const origin = `http://127.0.0.1:${target.address().port}`;
    const env = {
        ...base,
        VELMO_REGISTRY_FILE: path.join(root, 'registry.json'),
        VELMO_ENGINE: engine,
        VELMO_SERVICE_API: `http://127.0.0.1:${servicePort}`,
        VELMO_SITE_URL: `http://127.0.0.1:${servicePort}`,
        VELMO_FONT_URL: '',
        VELMO_FLAG_URL: '',
        VELMO_IP_SERVICE1: origin,
        VELMO_IP_SERVICE2: 'http://127.0.0.1:9',
        VELMO_IP_SERVICE3: 'http://127.0.0.1:9',
    };
    for (const pair of (process.env.VELMO_SOAK_ENV ?? '').split(/\s+/).filter(Boolean)) {
        const eq = pair.indexOf('=');
        if (eq > 0) env[pair.slice(0, eq)] = pair.slice(eq + 1);
    }
    // The client runs from a copy of its own: pages of a program file count as private only
    // while no other process maps the same file, so another copy of this build running on the
    // machine (a test, a second soak) would otherwise move the private figure by a megabyte.
    const program = path.join(root, 'program', 'velmo-vpn');
    fs.mkdirSync(path.dirname(program), { recursive: true });
    fs.copyFileSync(client, program);
    fs.chmodSync(program, 0o755);
    const child = startProcess(program, [], 'client-output.txt', env);
    const portFile = path.join(appDir, 'port');
    for (let i = 0; i < 1500 && !address; ++i) {
        if (!alive(child)) throw new Error(`the client ended at start: ${fs.readFileSync(path.join(root, 'client-output.txt'), 'utf8')}`);
        try { address = fs.readFileSync(portFile, 'utf8').trim() || null; } catch {}
        if (!address) await sleep(20);
    }
    if (!address) throw new Error('the client did not start serving in 30 s');
    for (let i = 0; i < 250 && !token; ++i) {
        try { token = fs.readFileSync(path.join(appDir, 'api-token'), 'utf8').trim() || null; } catch {}
        if (!token) await sleep(20);
    }
    if (!token) throw new Error('no api-token in the app data directory');
    return child;
}

// ------------------------------------------------------------------ traffic

const traffic = { on: false, inFlight: 0, bytes: 0, transfers: 0, failures: 0 };

// One download of `bytes` from the target through the engine's inbound as a plain HTTP proxy.
function viaHttpProxy(target, bytes) {
    const url = `http://127.0.0.1:${target.address().port}/data?bytes=${bytes}`;
    return new Promise((resolve) => {
        const req = http.get({ host: '127.0.0.1', port: proxyPort, path: url, agent: false, timeout: 15000 }, (res) => {
            let got = 0;
            res.on('data', (c) => (got += c.length));
            res.on('end', () => resolve(res.statusCode === 200 && got === bytes ? got : -1));
            res.on('error', () => resolve(-1));
        });
        req.on('error', () => resolve(-1));
        req.on('timeout', () => req.destroy());
    });
}

// The same through SOCKS5 with the name resolved by the proxy, by curl.
function viaSocks(target, bytes) {
    const url = `http://localhost:${target.address().port}/data?bytes=${bytes}`;
    return new Promise((resolve) => {
        const curl = spawn('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download}', '--max-time', '15',
            '--socks5-hostname', `127.0.0.1:${proxyPort}`, url], { stdio: ['ignore', 'pipe', 'ignore'] });
        let out = '';
        curl.stdout.on('data', (c) => (out += c));
        curl.on('close', () => resolve(out.trim() === `200 ${bytes}` ? bytes : -1));
        curl.on('error', () => resolve(-1));
    });
}

// A steady modest stream: 64 KiB every 250 ms (about 256 KiB/s), every tenth transfer through SOCKS5.
async function trafficLoop(target, stop) {
    let n = 0;
    while (!stop.done) {
        if (traffic.on) {
            traffic.inFlight++;
            const bytes = 64 * 1024;
            const got = ++n % 10 === 0 ? await viaSocks(target, bytes) : await viaHttpProxy(target, bytes);
            traffic.inFlight--;
            if (got < 0) {
                // Only a failure while the tunnel is meant to be up counts.
                if (traffic.on) {
                    traffic.failures++;
                    failures.push(`${stamp()} a transfer through 127.0.0.1:${proxyPort} failed while connected`);
                    console.error(`FAIL a transfer through 127.0.0.1:${proxyPort} failed while connected`);
                }
            } else {
                traffic.bytes += got;
                traffic.transfers++;
            }
        }
        await sleep(250);
    }
}

async function pauseTraffic() {
    traffic.on = false;
    while (traffic.inFlight > 0) await sleep(20);
}

// ------------------------------------------------------------------ the page's polls

async function pollLoop(stop) {
    let tick = 0;
    while (!stop.done) {
        const began = Date.now();
        await status();
        await must('GET', '/api/traffic');
        if (tick % 30 === 0) {
            await must('GET', '/api/stats');
            await must('GET', '/api/ip');
        }
        ++tick;
        await sleep(Math.max(0, 1000 - (Date.now() - began)));
    }
}

// ------------------------------------------------------------------ soak

async function connect() {
    await must('POST', '/api/connect', [202]);
    if (!(await waitForStatus('connected', 30000))) {
        failures.push(`${stamp()} not connected 30 s after the connect (status ${lastStatus})`);
        return false;
    }
    traffic.on = true;
    return true;
}

async function disconnect() {
    await pauseTraffic();
    await must('POST', '/api/disconnect', [202]);
    if (!(await waitForStatus('disconnected', 30000))) {
        failures.push(`${stamp()} not disconnected 30 s after the disconnect (status ${lastStatus})`);
        return false;
    }
    return true;
}

// Waits up to `limitMs` for threads and descriptors to be back at the idle figures; the sample and
// how long it took.
async function settle(pid, idle, limitMs) {
    const began = Date.now();
    let s = sample(pid);
    while ((s.threads > idle.threads || s.fds > idle.fds) && Date.now() - began < limitMs) {
        await sleep(100);
        s = sample(pid);
    }
    return { s, ms: Date.now() - began };
}

const pad = (v, n) => String(v).padStart(n);
function row(minute, s, what, cpu, note = '') {
    console.log(`${pad(minute, 6)}  ${pad(s.rss, 8)}  ${pad(s.priv, 10)}  ${pad(s.dirty, 8)}  ${pad(s.anon, 7)}  ${pad(s.threads, 7)}  ${pad(s.fds, 4)}  ` +
        `${what.padEnd(16)}  ${cpu === null ? '     ' : pad(cpu.toFixed(1), 5)}  ${note}`);
}

async function soak(minutes) {
    const target = await startTarget();
    const child = await startAll(target);
    const pid = child.pid;
    let died = false;
    child.on('exit', (code, signal) => {
        if (cleaning) return;
        died = true;
        failures.push(`${stamp()} the client ended (code ${code}, signal ${signal})`);
        console.error(`FAIL the client ended (code ${code}, signal ${signal})`);
    });
    console.log(`soak: ${minutes} min, client pid ${pid} at ${address}, sandbox ${root}` +
        (process.env.VELMO_SOAK_ENV ? `, client environment adds ${process.env.VELMO_SOAK_ENV}` : ''));

    const stop = { done: false };
    const loops = [pollLoop(stop), trafficLoop(target, stop)];
    // The idle reference: polled by the page, not connected. A handler thread of a poll may be
    // running at any moment, so the reference is the least seen over three seconds.
    await sleep(2000);
    const idle = sample(pid);
    for (let i = 0; i < 30; ++i) {
        await sleep(100);
        const s = sample(pid);
        idle.threads = Math.min(idle.threads, s.threads);
        idle.fds = Math.min(idle.fds, s.fds);
    }
    console.log(`idle (polled, never connected): RSS ${idle.rss} kB, private ${idle.priv} kB, written ${idle.dirty} kB (heap and anonymous ${idle.anon} kB), ` +
        `${idle.threads} threads, ${idle.fds} descriptors`);
    console.log('\nminute    RSS kB  private kB  dirty kB  anon kB  threads   fds  state             CPU %  note');

    const samples = [];
    const after = [];
    let previous = sample(pid);
    const began = Date.now();
    if (!(await connect())) throw new Error('the first connect failed');
    for (let minute = 1; minute <= minutes && !died && failures.length === 0; ++minute) {
        await sleep(Math.max(0, began + minute * 60000 - Date.now()));
        if (died) break;
        // No curl of the traffic in flight while sampling: it maps the same libraries and
        // would make their pages shared for a moment.
        await pauseTraffic();
        const s = sample(pid);
        traffic.on = true;
        const cpu = ((s.ticks - previous.ticks) / clockTicks) / ((s.at - previous.at) / 1000) * 100;
        samples.push({ minute, ...s });
        row(minute, s, 'connected', cpu, `${(traffic.bytes / 1048576).toFixed(0)} MiB moved`);
        if (minute === minutes) printMappings(pid, `minute ${minute}, connected`);
        if (!(await disconnect())) break;
        const { s: d, ms } = await settle(pid, idle, 10000);
        after.push({ minute, ...d });
        const back = d.threads <= idle.threads && d.fds <= idle.fds;
        row(minute, d, 'after disconnect', null,
            back ? `idle figures again after ${(ms / 1000).toFixed(1)} s` :
                `NOT back at idle (${d.threads - idle.threads >= 0 ? '+' : ''}${d.threads - idle.threads} threads, ` +
                `${d.fds - idle.fds >= 0 ? '+' : ''}${d.fds - idle.fds} fds after 10 s)`);
        previous = sample(pid);
        if (minute < minutes && !(await connect())) break;
    }
    stop.done = true;
    traffic.on = false;
    await Promise.all(loops);

    // Growth from the first connected sample after minute 5 to the last (or from the first when
    // the run was shorter).
    console.log('');
    const from = samples.find((s) => s.minute > 5) ?? samples[0];
    const to = samples[samples.length - 1];
    let aimsMet = true;
    if (from && to) {
        const growth = (a, b) => `${b - a >= 0 ? '+' : ''}${b - a} kB (${((b - a) / a * 100).toFixed(1)} %)`;
        console.log(`growth minute ${from.minute} -> ${to.minute}: RSS ${growth(from.rss, to.rss)}, private ${growth(from.priv, to.priv)}, ` +
            `written ${growth(from.dirty, to.dirty)}, heap and anonymous ${growth(from.anon, to.anon)}`);
        const privPct = (to.dirty - from.dirty) / from.dirty * 100;
        const maxPriv = Math.max(...samples.map((s) => s.priv), ...after.map((s) => s.priv));
        const maxDirty = Math.max(...samples.map((s) => s.dirty), ...after.map((s) => s.dirty));
        const aim1 = maxDirty <= 4096;
        const aim2 = privPct < 10;
        const notBack = after.filter((d) => d.threads > idle.threads || d.fds > idle.fds);
        const aim3 = notBack.length === 0;
        aimsMet = aim1 && aim2 && aim3;
        console.log(`aim private memory <= 4096 kB: ${aim1 ? 'met' : 'NOT met'} (highest written ${maxDirty} kB; ` +
            `with the file pages only this process maps, highest ${maxPriv} kB)`);
        console.log(`aim growth of the written memory after minute 5 < 10 %: ${aim2 ? 'met' : 'NOT met'} (${privPct.toFixed(1)} %)` +
            (samples.length < 7 ? ' (run too short for a figure after minute 5)' : ''));
        console.log(`aim threads and descriptors back at idle (${idle.threads} threads, ${idle.fds} fds) after each disconnect: ` +
            `${aim3 ? 'met' : `NOT met at minutes ${notBack.map((d) => d.minute).join(', ')}`}`);
    }
    console.log(`traffic: ${traffic.transfers} transfers, ${(traffic.bytes / 1048576).toFixed(1)} MiB through ` +
        `127.0.0.1:${proxyPort}; ${requests} API requests`);
    if (!died) printMappings(pid, 'end, disconnected');
    return aimsMet;
}

// ------------------------------------------------------------------ idle figures

async function idleFigures(seconds) {
    const target = await startTarget();
    const child = await startAll(target);
    const pid = child.pid;
    await sleep(5000);
    const s = sample(pid);
    console.log(`idle client (started, not connected, no page): ${s.threads} threads, ${s.fds} descriptors, ` +
        `RSS ${s.rss} kB, private ${s.priv} kB, written ${s.dirty} kB`);
    const cpuOver = async (ms) => {
        const a = sample(pid);
        await sleep(ms);
        const b = sample(pid);
        return { pct: ((b.ticks - a.ticks) / clockTicks) / ((b.at - a.at) / 1000) * 100, ticks: b.ticks - a.ticks, s: b };
    };
    const alone = await cpuOver(seconds * 1000);
    console.log(`CPU with no page over ${seconds} s: ${alone.pct.toFixed(2)} % of one core (${alone.ticks} ticks)`);

    const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
    const profile = path.join(root, 'chromium-profile');
    const url = `http://${address}/?app=1#token=${token}`;
    const browser = startProcess(chromium, ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
        `--user-data-dir=${profile}`, '--window-size=420,780', url], 'chromium-output.txt', process.env);
    // The page loads and makes its first requests.
    await sleep(5000);
    if (!alive(browser)) throw new Error('chromium ended (see chromium-output.txt in the sandbox)');
    const polled = await cpuOver(seconds * 1000);
    console.log(`CPU with the page open and polling over ${seconds} s: ${polled.pct.toFixed(2)} % of one core ` +
        `(${polled.ticks} ticks); then ${polled.s.threads} threads, ${polled.s.fds} descriptors, RSS ${polled.s.rss} kB, ` +
        `private ${polled.s.priv} kB, written ${polled.s.dirty} kB`);
    printMappings(pid, 'idle client with the page open');
}

// ------------------------------------------------------------------ main

async function main() {
    let ok;
    if (mode === 'idle') {
        await idleFigures(Number(process.argv[4] ?? 60));
        ok = true;
    } else {
        const aims = await soak(Number(process.argv[4] ?? 60));
        ok = failures.length === 0;
        if (!aims) console.log('the figures miss an aim (see above)');
    }
    if (failures.length > 0) {
        console.error(`${failures.length} failures:\n  ${failures.slice(0, 20).join('\n  ')}`);
        console.error(`the sandbox is kept in ${root}`);
    }
    await cleanUp();
    if (failures.length === 0) fs.rmSync(root, { recursive: true, force: true });
    process.exit(ok ? 0 : 1);
}

main().catch(async (e) => {
    console.error(e);
    console.error(`the sandbox is kept in ${root}`);
    await cleanUp();
    process.exit(2);
});
