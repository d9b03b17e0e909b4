// Runs the page tests (Node's test runner, one file at a time) with every sandbox inside one
// directory of this run, then checks that no process started from those sandboxes is still
// running. A client or an engine left behind fails the run; it is named and ended.
//
//   node run-suite.mjs [test files...]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endProcessesUnder } from './sandbox-processes.mjs';

const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-page-run-'));
const runner = spawn(process.execPath, ['--test', '--test-concurrency=1', ...process.argv.slice(2)], {
  stdio: 'inherit',
  env: { ...process.env, VELMO_SANDBOX_PARENT: runDir },
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => runner.kill(signal));
let code = await new Promise(resolve => runner.on('exit', (c, s) => resolve(c === null ? 128 + os.constants.signals[s] : c)));

const left = await endProcessesUnder(path.join(runDir, 'velmo-page-'));
if (left.length) {
  console.error(`\nprocesses started from the test sandboxes were still running after the suite (${left.length}), now ended:`);
  for (const p of left) console.error(`  pid ${p.pid}: ${p.cmdline}`);
  code = code || 1;
} else {
  console.log('no process started from the test sandboxes is still running');
}
if (!process.env.VELMO_KEEP_SANDBOX) fs.rmSync(runDir, { recursive: true, force: true });
process.exit(code);
