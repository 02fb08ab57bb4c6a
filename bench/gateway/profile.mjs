// Where a relayed round trip's time goes: the server relays C page connections' requests
// ({"method":"get","controller":"bench"}) to a local nginx (the same fixed JSON body as bench.mjs)
// while one of these looks at it:
//   strace     system calls of the server (strace -c -f), to be divided by the round trips printed
//   perf       perf record -g of the server into perf.data (perf report --sort dso)
//   callgrind  the server under valgrind, twice (SECONDS and 2 x SECONDS of load): the difference
//              of instructions over the difference of relays (Transfers::Start calls) is the
//              user-space instructions per relayed round trip, start-up excluded
//   none       only the load
// Loopback only; every process started here ends with it.
//   node bench/gateway/profile.mjs WEBSERVER_BINARY CONNECTIONS SECONDS MODE
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';
import { startNginx } from './nginx.mjs';

const [binary, c, seconds, mode = 'none'] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const exited = (p) => new Promise((r) => p.on('exit', r));

// One server and one load; returns the load's figures (and leaves the profiler's output).
async function run(tmp, nginxPort, secs, callgrindOut) {
  const kids = [];
  try {
    const port = await freePort();
    const bin = path.join(tmp, 'bin');
    await fs.mkdir(bin, { recursive: true });
    await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
    await fs.mkdir(path.join(tmp, 'www'), { recursive: true });
    const env = { PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: path.join(tmp, 'www'),
      VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${nginxPort}` };
    const server = callgrindOut
      ? spawn('valgrind', ['--tool=callgrind', `--callgrind-out-file=${callgrindOut}`, binary], { env, stdio: 'ignore' })
      : spawn(binary, [], { env, stdio: 'ignore' });
    kids.push(server);
    await waitForPort(port, undefined, 60000);
    const load = spawn('node', [path.join(here, 'load.mjs'), `ws://127.0.0.1:${port}/ws`, c, '1', String(secs), String(server.pid),
      '{"method":"get","controller":"bench"}'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    load.stdout.on('data', (d) => { out += d; });
    // The profilers look at the measured window only (after the load's 1 s warm-up).
    await new Promise((r) => setTimeout(r, 1000));
    const window = String(Math.max(1, secs - 1));
    if (mode === 'strace') await exited(spawn('timeout', ['-s', 'INT', window, 'strace', '-c', '-f', '-p', String(server.pid)], { stdio: 'inherit' }));
    if (mode === 'perf') await exited(spawn('perf', ['record', '-g', '-o', 'perf.data', '-p', String(server.pid), '--', 'sleep', window], { stdio: ['ignore', 'ignore', 'inherit'] }));
    await exited(load);
    server.kill('SIGTERM');
    await exited(server);
    return JSON.parse(out);
  } finally {
    for (const k of kids) { try { k.kill('SIGTERM'); } catch { /* gone */ } }
  }
}

// Instructions and relays of one callgrind output.
function counts(file) {
  const text = execFileSync('callgrind_annotate', ['--tree=caller', '--threshold=100', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const total = Number(/([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS/.exec(text)[1].replaceAll(',', ''));
  // One relay, one call of the client's Transfers::Start (whichever way the request then goes).
  const adds = [...text.matchAll(/<[^\n]*\((\d[\d,]*)x\)[^\n]*\n[^\n]*\*\s+[^\n]*Transfers\.cpp:platform::httpclient::Transfers::Start\(/g)];
  const relays = adds.reduce((n, m) => n + Number(m[1].replaceAll(',', '')), 0);
  return { total, relays };
}

const nginxKids = [];
const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'gateway-profile-'));
try {
  const nginxPort = (await startNginx(tmp, nginxKids)).port;
  if (mode === 'callgrind') {
    const short = await run(tmp, nginxPort, Number(seconds), path.join(tmp, 'short.out'));
    const long = await run(tmp, nginxPort, 2 * Number(seconds), path.join(tmp, 'long.out'));
    const a = counts(path.join(tmp, 'short.out'));
    const b = counts(path.join(tmp, 'long.out'));
    console.log(JSON.stringify({ short, long, instructions: [a.total, b.total], relays: [a.relays, b.relays],
      instructionsPerRelay: Math.round((b.total - a.total) / (b.relays - a.relays)) }));
  } else {
    console.log(JSON.stringify(await run(tmp, nginxPort, Number(seconds), null)));
  }
} finally {
  for (const k of nginxKids) { try { k.kill('SIGTERM'); } catch { /* gone */ } }
  await fs.rm(tmp, { recursive: true, force: true });
}
