// User-space instructions per empty-reply round trip, which do not depend on the machine's load:
// the server runs under callgrind twice (SECONDS and 2 x SECONDS of load from C connections); the
// difference of instructions over the difference of round trips leaves start-up out. Only the
// threads that send replies are counted (each thread has a callgrind output of its own), so that
// work done by the clock (a memory trim every few seconds, say) does not count as work per round
// trip on a loaded machine, where the two runs' round trips per second differ. The round trips are
// those threads' sends (sendmsg, send, sendto: one per reply), counted by callgrind.
//   node bench/gateway/instructions.mjs gateway WEBSERVER_BINARY C SECONDS
//   node bench/gateway/instructions.mjs uws UWS_ECHO_BINARY C SECONDS
// With KEEP=DIR the callgrind outputs are kept there (short.out-NN, long.out-NN: one per thread).
// Loopback only; every process started here ends with it.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';

const [kind, binary, c, seconds] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const exited = (p) => new Promise((r) => p.on('exit', r));
const MESSAGE = '{"controller":"bench","data":"x"}';

async function run(tmp, secs, out) {
  const port = await freePort();
  const bin = path.join(tmp, 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  await fs.mkdir(path.join(tmp, 'www'), { recursive: true });
  const env = { PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: path.join(tmp, 'www') };
  const args = kind === 'uws' ? [binary, String(port)] : [binary];
  const server = spawn('valgrind', ['--tool=callgrind', '--separate-threads=yes', `--callgrind-out-file=${out}`, ...args],
    { env, stdio: 'ignore' });
  try {
    await waitForPort(port, undefined, 60000);
    const url = kind === 'uws' ? `ws://127.0.0.1:${port}/` : `ws://127.0.0.1:${port}/ws`;
    const load = spawn('node', [path.join(here, 'load.mjs'), url, c, '1', String(secs), String(server.pid), MESSAGE], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    load.stdout.on('data', (d) => { text += d; });
    await exited(load);
    const figures = JSON.parse(text);
    // Every round trip of the run, warm-up included, is counted by the client's total.
    return figures;
  } finally {
    server.kill('SIGTERM');
    await exited(server);
  }
}

// Calls of the socket send functions in one thread's callgrind output (one per reply).
async function sends(file) {
  const names = new Map();
  let count = 0;
  let pending = null;
  for (const line of (await fs.readFile(file, 'utf8')).split('\n')) {
    const named = /^c?fn=\((\d+)\)(?: (.*))?$/.exec(line);
    if (named) {
      if (named[2] !== undefined) names.set(named[1], named[2]);
      pending = line.startsWith('cfn=') ? names.get(named[1]) : null;
      continue;
    }
    const calls = /^calls=(\d+) /.exec(line);
    if (calls && pending && /^(sendmsg|send|sendto)$/.test(pending)) count += Number(calls[1]);
    if (calls) pending = null;
  }
  return count;
}

function total(file) {
  const text = execFileSync('callgrind_annotate', ['--threshold=100', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  return Number(/([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS/.exec(text)[1].replaceAll(',', ''));
}

// Instructions and sends of the threads of one run that sent replies.
async function replying(dir, out) {
  let instructions = 0;
  let count = 0;
  for (const name of await fs.readdir(dir)) {
    if (!name.startsWith(`${out}-`)) continue;
    const n = await sends(path.join(dir, name));
    if (n === 0) continue;
    count += n;
    instructions += total(path.join(dir, name));
  }
  return { instructions, sends: count };
}

const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'gateway-instructions-'));
try {
  await run(tmp, Number(seconds), path.join(tmp, 'short.out'));
  await run(tmp, 2 * Number(seconds), path.join(tmp, 'long.out'));
  const a = await replying(tmp, 'short.out');
  const b = await replying(tmp, 'long.out');
  console.log(JSON.stringify({ kind, connections: Number(c), roundTrips: [a.sends, b.sends], instructions: [a.instructions, b.instructions],
    instructionsPerRoundTrip: Math.round((b.instructions - a.instructions) / (b.sends - a.sends)) }));
  if (process.env.KEEP) {
    await fs.mkdir(process.env.KEEP, { recursive: true });
    for (const f of await fs.readdir(tmp)) if (f.includes('.out')) await fs.copyFile(path.join(tmp, f), path.join(process.env.KEEP, f));
  }
} finally {
  await fs.rm(tmp, { recursive: true, force: true });
}
