// The measurements of scripts/bench-engine.sh, run in the rig's client namespace:
//
//   node scripts/bench-engine.mjs   (environment: BENCH_API, BENCH_TOKEN, BENCH_CLIENT_PID,
//                                    BENCH_ENGINE, BENCH_CONFIG, BENCH_URL, BENCH_DIRECT_URL, BENCH_ROUNDS,
//                                    BENCH_POLL_SECONDS)
//
//   click -> "connected"     POST "/api/connect" until "/api/status" says "connected" (polled
//                            every 5 ms), from "disconnected", BENCH_ROUNDS times
//   click -> first byte      POST "/api/connect" until the first byte of BENCH_URL arrives
//                            through 127.0.0.1:2080 (tried every 5 ms), BENCH_ROUNDS times
//   memory                   the client's and the engine's RSS and written memory
//                            (Private_Dirty + Swap of smaps_rollup, as scripts/soak.sh counts it)
//                            connected, after BENCH_POLL_SECONDS of the page's polls ("/api/status"
//                            and "/api/traffic" every second, "/api/stats" and "/api/ip" every 30 s)
//   engine start             the engine started by hand on the client's configuration (while the
//                            client is disconnected) until 127.0.0.1:2080 accepts, BENCH_ROUNDS times
//   rule costs               request -> first byte through an engine run by hand on the client's
//                            configurations (ad blocker off and on, a direct site of the domain
//                            tunnel), and on the same with the older route rules, BENCH_ROUNDS each
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

const env = process.env;
const rounds = Number(env.BENCH_ROUNDS ?? 20);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function request(method, path, { proxy = false, url } = {}) {
    return new Promise((resolve, reject) => {
        const options = proxy
            ? { host: '127.0.0.1', port: 2080, method, path: url, headers: { host: new URL(url).host } }
            : { host: new URL(env.BENCH_API).hostname, port: new URL(env.BENCH_API).port, method, path,
                headers: { 'X-Velmo-Token': env.BENCH_TOKEN } };
        const req = http.request({ ...options, agent: false, timeout: 3000 }, (res) => {
            let body = '';
            let first = null;
            res.on('data', (chunk) => {
                first ??= now();
                body += chunk;
            });
            res.on('end', () => resolve({ status: res.statusCode, body, first }));
        });
        req.on('timeout', () => req.destroy(new Error('timeout')));
        req.on('error', reject);
        req.end();
    });
}
const api = (method, path) => request(method, path);
const status = async () => JSON.parse((await api('GET', '/api/status')).body).status;

async function waitStatus(want, limitMs = 30000) {
    const until = now() + limitMs;
    while (now() < until) {
        if ((await status()) === want) return now();
        await sleep(5);
    }
    throw new Error(`status is not ${want} after ${limitMs} ms`);
}
async function disconnected() {
    if ((await status()) !== 'disconnected') {
        await api('POST', '/api/disconnect');
        await waitStatus('disconnected');
    }
    // No engine of an earlier round may answer in the new one's place.
    while (await portOpen()) await sleep(5);
    await sleep(300);
}

function summary(name, values) {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
    console.log(`${name}: median ${at(0.5).toFixed(0)} ms, p95 ${at(0.95).toFixed(0)} ms, ` +
        `min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms (${values.length} rounds)`);
}

async function clickToConnected() {
    const took = [];
    for (let i = 0; i < rounds; i++) {
        await disconnected();
        const click = now();
        await api('POST', '/api/connect');
        took.push((await waitStatus('connected')) - click);
    }
    summary('click -> "connected"', took);
}

async function clickToFirstByte() {
    const took = [];
    for (let i = 0; i < rounds; i++) {
        await disconnected();
        const click = now();
        await api('POST', '/api/connect');
        for (;;) {
            try {
                const reply = await request('GET', '', { proxy: true, url: env.BENCH_URL });
                if (reply.status === 200 && reply.body.startsWith('velmo web host')) {
                    took.push(reply.first - click);
                    break;
                }
            } catch { /* not up yet */ }
            if (now() - click > 30000) throw new Error('no byte through the tunnel 30 s after the click');
            await sleep(5);
        }
    }
    summary('click -> first byte through the tunnel', took);
}

function memory(pid) {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    return { rss: field('Rss'), dirty: field('Private_Dirty') + field('Swap') };
}
function enginePid() {
    for (const task of fs.readdirSync(`/proc/${env.BENCH_CLIENT_PID}/task`)) {
        const children = fs.readFileSync(`/proc/${env.BENCH_CLIENT_PID}/task/${task}/children`, 'utf8').trim();
        for (const child of children.split(/\s+/).filter(Boolean)) {
            if (fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('sing-box')) return Number(child);
        }
    }
    throw new Error('no engine under the client');
}

async function memoryWhilePolled() {
    await disconnected();
    await api('POST', '/api/connect');
    await waitStatus('connected');
    const seconds = Number(env.BENCH_POLL_SECONDS ?? 60);
    const engine = enginePid();
    const peak = { client: { rss: 0, dirty: 0 }, engine: { rss: 0, dirty: 0 } };
    for (let s = 0; s < seconds; s++) {
        const polls = [api('GET', '/api/status'), api('GET', '/api/traffic')];
        if (s % 30 === 0) polls.push(api('GET', '/api/stats'), api('GET', '/api/ip'));
        // Some traffic through the tunnel too, as a user's browser makes.
        polls.push(request('GET', '', { proxy: true, url: env.BENCH_URL }).catch(() => null));
        await Promise.all(polls);
        for (const [who, pid] of [['client', Number(env.BENCH_CLIENT_PID)], ['engine', engine]]) {
            const m = memory(pid);
            peak[who].rss = Math.max(peak[who].rss, m.rss);
            peak[who].dirty = Math.max(peak[who].dirty, m.dirty);
        }
        await sleep(1000);
    }
    for (const [who, pid] of [['client', Number(env.BENCH_CLIENT_PID)], ['engine', engine]]) {
        const m = memory(pid);
        console.log(`${who} after ${seconds} s connected and polled: RSS ${(m.rss / 1024).toFixed(1)} MB, ` +
            `written ${(m.dirty / 1024).toFixed(1)} MB (peak RSS ${(peak[who].rss / 1024).toFixed(1)} MB, ` +
            `written ${(peak[who].dirty / 1024).toFixed(1)} MB)`);
    }
}

function portOpen() {
    return new Promise((resolve) => {
        const s = net.connect(2080, '127.0.0.1', () => { s.destroy(); resolve(true); });
        s.on('error', () => resolve(false));
    });
}
async function engineStart() {
    await disconnected();
    const took = [];
    for (let i = 0; i < rounds; i++) {
        const started = now();
        const child = spawn(env.BENCH_ENGINE, ['run', '-c', env.BENCH_CONFIG, '--disable-color'], { stdio: 'ignore' });
        for (;;) {
            if (await portOpen()) break;
            if (now() - started > 30000) throw new Error('the engine did not open 2080 in 30 s');
            await sleep(1);
        }
        took.push(now() - started);
        const gone = new Promise((done) => child.on('exit', done));
        child.kill('SIGTERM');
        await gone;
        while (await portOpen()) await sleep(5);
    }
    summary('engine start (process start -> 2080 accepts)', took);
}

// What the route rules cost a request: the engine run by hand on configurations the client
// wrote (with the settings of each variant), and on the same ones with the rules of the older
// form (no sniffing, no lookups, no refusals), each request on a fresh connection through
// 127.0.0.1:2080, from the request to its first byte.
async function settingsPatch(patch) {
    const now = JSON.parse((await api('GET', '/api/settings')).body);
    return postJson('/api/settings', { ...now, ...patch });
}
function postJson(path, value) {
    return new Promise((resolve, reject) => {
        const api = new URL(env.BENCH_API);
        const req = http.request({ host: api.hostname, port: api.port, method: 'POST', path, agent: false,
            headers: { 'X-Velmo-Token': env.BENCH_TOKEN, 'Content-Type': 'application/json' } }, (res) => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
        });
        req.on('error', reject);
        req.end(JSON.stringify(value));
    });
}
async function configWith(adBlocker, groups) {
    await disconnected();
    await settingsPatch({ adBlocker });
    await postJson('/api/domain-tunnel', { enabled: groups });
    await api('POST', '/api/connect');
    await waitStatus('connected');
    const text = fs.readFileSync(env.BENCH_CONFIG, 'utf8');
    await disconnected();
    return text;
}
function olderRules(text) {
    const doc = JSON.parse(text);
    doc.route.rules = doc.route.rules.filter((r) => !r.action || r.action === 'route');
    return JSON.stringify(doc);
}
async function requestsThrough(configText, url) {
    const file = `${env.BENCH_CONFIG}.bench.json`;
    fs.writeFileSync(file, configText, { mode: 0o600 });
    const child = spawn(env.BENCH_ENGINE, ['run', '-c', file, '--disable-color'], { stdio: 'ignore' });
    try {
        const started = now();
        while (!(await portOpen())) {
            if (now() - started > 30000) throw new Error('the engine did not open 2080 in 30 s');
            await sleep(5);
        }
        await sleep(1500);  // its first test of the group
        const took = [];
        for (let i = 0; i < rounds + 3; i++) {
            const sent = now();
            const reply = await request('GET', '', { proxy: true, url });
            if (!reply.body.startsWith('velmo web host')) throw new Error(`${url}: ${reply.status} ${reply.body}`);
            if (i >= 3) took.push(reply.first - sent);  // the first three warm up the group's member
        }
        return took;
    } finally {
        const gone = new Promise((done) => child.on('exit', done));
        child.kill('SIGTERM');
        await gone;
        fs.rmSync(file, { force: true });
        while (await portOpen()) await sleep(5);
    }
}
async function ruleCosts() {
    const variants = [
        ['a tunnel site', false, [], env.BENCH_URL, true],
        ['a tunnel site, ad blocker on', true, [], env.BENCH_URL, true],
        ['a direct site of the domain tunnel', false, ['vk'], env.BENCH_DIRECT_URL, false],
        ['a direct site of the domain tunnel, ad blocker on', true, ['vk'], env.BENCH_DIRECT_URL, false],
    ];
    for (const [name, adBlocker, groups, url, olderWorks] of variants) {
        const text = await configWith(adBlocker, groups);
        summary(`request -> first byte, ${name}`, await requestsThrough(text, url));
        // The older rules resolved direct sites with the system resolver, which the rig's knows
        // nothing of: there they fail, which is what the new rules mend.
        if (olderWorks) summary(`request -> first byte, ${name}, older rules`, await requestsThrough(olderRules(text), url));
    }
    await settingsPatch({ adBlocker: false });
    await postJson('/api/domain-tunnel', { enabled: [] });
}

await clickToConnected();
await clickToFirstByte();
await memoryWhilePolled();
await engineStart();
await ruleCosts();
