// The processes a sandbox started: the client, the stand-in service and the engine the client
// starts in a process group of its own (so ending the client's group does not reach it). Each
// names its sandbox on its command line (the engine runs <sandbox>/appdata/velmo-vpn/sing-box.exe)
// or in its environment (APPDATA and TMPDIR point into the sandbox).

import fs from 'node:fs';

function readProc(pid, what) {
  try { return fs.readFileSync(`/proc/${pid}/${what}`, 'latin1'); } catch { return ''; }
}

// Running processes whose command line or APPDATA/TMPDIR holds a path that begins with `prefix`.
export function processesUnder(prefix) {
  const found = [];
  let names = [];
  try { names = fs.readdirSync('/proc'); } catch { return found; }
  for (const name of names) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    const cmdline = readProc(name, 'cmdline');
    if (!cmdline) continue;  // ended (a zombie) or not ours to read
    const env = readProc(name, 'environ').split('\0');
    if (cmdline.includes(prefix) || env.some(v => v.startsWith('APPDATA=' + prefix) || v.startsWith('TMPDIR=' + prefix))) {
      found.push({ pid: Number(name), cmdline: cmdline.split('\0').join(' ').trim() });
    }
  }
  return found;
}

function killAll(list) {
  for (const p of list) { try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ } }
}

// Ends every process under `prefix` and waits until none is left (bounded); returns what it found.
export async function endProcessesUnder(prefix, limitMs = 10000) {
  const first = processesUnder(prefix);
  const until = Date.now() + limitMs;
  for (let left = first; left.length; left = processesUnder(prefix)) {
    if (Date.now() > until) throw new Error('still running after SIGKILL: ' + left.map(p => p.pid + ' ' + p.cmdline).join('; '));
    killAll(left);
    await new Promise(r => setTimeout(r, 20));
  }
  return first;
}

// The same without waiting, for a process that is about to exit.
export function endProcessesUnderNow(prefix) {
  killAll(processesUnder(prefix));
}
