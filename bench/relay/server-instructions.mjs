// User-space instructions per relayed round trip of the whole server (page message in, relay to a
// local nginx, merged reply out), counted by callgrind and so independent of the machine's load.
// The server runs under callgrind twice, with SECONDS and 2 x SECONDS of load from C pages
// ({"method":"get","controller":"bench"}); the difference of instructions over the difference of
// relays (calls of the HTTP client's Transfers::Start) leaves start-up and warm-up out.
//   node bench/relay/server-instructions.mjs WEBSERVER_BINARY C SECONDS
// Loopback only; every process started here ends with it.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';
import { startNginx } from '../gateway/nginx.mjs';

const [binary, c = '1', seconds = '3'] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const exited = (p) => new Promise((r) => p.on('exit', r));

async function run(tmp, nginxPort, secs, out) {
  const port = await freePort();
  const bin = path.join(tmp, 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  await fs.mkdir(path.join(tmp, 'www'), { recursive: true });
  const env = { PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`,
    VQ_WEB_ROOT: path.join(tmp, 'www'), VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${nginxPort}` };
  const server = spawn('valgrind', ['--tool=callgrind', `--callgrind-out-file=${out}`, path.resolve(binary)], { env, stdio: 'ignore' });
  try {
    await waitForPort(port, undefined, 60000);
    const load = spawn('node', [path.join(here, '../gateway/load.mjs'), `ws://127.0.0.1:${port}/ws`, c, '1', String(secs),
      String(server.pid), '{"method":"get","controller":"bench"}'], { stdio: ['ignore', 'ignore', 'inherit'] });
    await exited(load);
  } finally {
    server.kill('SIGTERM');
    await exited(server);
  }
}

// Instructions, and relays: the calls of Transfers::Start, summed over its callers. (Run away from
// the sources: inside the repository callgrind_annotate leaves some caller lines out.)
function counts(file) {
  const text = execFileSync('callgrind_annotate', ['--tree=caller', '--threshold=100', file],
    { encoding: 'utf8', maxBuffer: 1 << 28, cwd: os.tmpdir() });
  const total = Number(/([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS/.exec(text)[1].replaceAll(',', ''));
  let relays = 0;
  for (const block of text.split('\n\n')) {
    const lines = block.split('\n');
    const self = lines.find((l) => /\*\s/.test(l));
    if (!self || !/Transfers\.cpp:platform::httpclient::Transfers::Start\(/.test(self)) continue;
    for (const l of lines) {
      const m = /^\s*[\d,]+ \([^)]*\)\s+<.*\((\d[\d,]*)x\)/.exec(l);
      if (m) relays += Number(m[1].replaceAll(',', ''));
    }
  }
  return { total, relays };
}

const kids = [];
const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'relay-server-instructions-'));
try {
  const nginxPort = (await startNginx(tmp, kids)).port;
  await run(tmp, nginxPort, Number(seconds), path.join(tmp, 'short.out'));
  await run(tmp, nginxPort, 2 * Number(seconds), path.join(tmp, 'long.out'));
  const a = counts(path.join(tmp, 'short.out'));
  const b = counts(path.join(tmp, 'long.out'));
  console.log(JSON.stringify({ connections: Number(c), instructions: [a.total, b.total], relays: [a.relays, b.relays],
    instructionsPerRelay: Math.round((b.total - a.total) / (b.relays - a.relays)) }));
} finally {
  for (const k of kids) { try { k.kill('SIGTERM'); } catch { /* gone */ } }
  await fs.rm(tmp, { recursive: true, force: true });
}
