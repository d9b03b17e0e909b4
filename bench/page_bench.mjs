// Measures the client page, not a test:
//   1. script time per animation frame (the 55-particle background, all 1485 pairs), timed in
//      the page around each frame's drawing, in the connected look with the pointer over the
//      canvas (the most expensive case), and the page's whole script time per frame from the
//      browser's own counters while it idles;
//   2. the client process's CPU while the page sits open and polls.
//
// Run from the source tree after a debug build and `npm ci` in tests/browser, inside a private
// network namespace like every test:
//   unshare -n -- sh -c 'ip link set lo up && node bench/page_bench.mjs [seconds]'
// Paths as for the browser tests (VELMO_BINARY, VELMO_DEV_SERVICE, CHROMIUM).

import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { launchBrowser, openPage, startSandbox, sleep } from '../tests/browser/harness.mjs';

const seconds = Number(process.argv[2] || 30);
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime
}

const pct = (a, n) => a.slice().sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * n))];

const sandbox = await startSandbox();
const browser = await launchBrowser();
try {
  // 0. the client alone, no page open: its own background work.
  const pid = sandbox.client.pid;
  await sleep(2000);
  const b0 = cpuTicks(pid);
  const bw0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const baseUsed = (cpuTicks(pid) - b0) / clockTicks;
  const baseWall = Number(process.hrtime.bigint() - bw0) / 1e9;

  const { page, context } = await openPage(browser, sandbox.base);
  await sleep(1500);

  // 1a. drawing time per frame, connected look, pointer in the middle of the window.
  await page.mouse.move(210, 420);
  const frames = await page.evaluate(async ms => {
    isConn = true;
    const times = [];
    const inner = drawFrame;
    window.drawFrame = () => { const t0 = performance.now(); inner(); times.push(performance.now() - t0); };
    await new Promise(r => setTimeout(r, ms));
    window.drawFrame = inner;
    isConn = cur === 'connected';
    return times;
  }, 5000);
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;

  // 1b. the page's whole script time per frame while idle (polls included), from the browser.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map(m => [m.name, m.value]));
  const countFrames = () => page.evaluate(ms => new Promise(res => {
    let n = 0; const end = performance.now() + ms;
    const f = () => { n++; if (performance.now() < end) requestAnimationFrame(f); else res(n); };
    requestAnimationFrame(f);
  }), 5000);
  const m0 = await metric();
  const idleFrames = await countFrames();
  const m1 = await metric();
  const scriptPerFrame = ((m1.ScriptDuration - m0.ScriptDuration) * 1000) / idleFrames;

  // 2. the client's CPU while the page polls.
  const t0 = cpuTicks(pid);
  const w0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const used = (cpuTicks(pid) - t0) / clockTicks;
  const wall = Number(process.hrtime.bigint() - w0) / 1e9;

  console.log(`animation drawing per frame: mean ${mean.toFixed(3)} ms, p50 ${pct(frames, 0.5).toFixed(3)} ms, ` +
    `p99 ${pct(frames, 0.99).toFixed(3)} ms over ${frames.length} frames (connected look, pointer over the canvas)`);
  console.log(`page script time per frame while idle (browser counter): ${scriptPerFrame.toFixed(3)} ms over ${idleFrames} frames`);
  console.log(`client CPU with no page open: ${(100 * baseUsed / baseWall).toFixed(3)} % of one core`);
  console.log(`client CPU while the page polls: ${(100 * used / wall).toFixed(3)} % of one core ` +
    `(${used.toFixed(2)} s CPU in ${wall.toFixed(1)} s)`);
  await context.close();
} finally {
  await browser.close();
  await sandbox.stop();
}
