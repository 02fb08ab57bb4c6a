// Empty-reply round trips per server CPU-second of the gateway, the uWebSockets echo and the bare
// epoll floor, measured in turns: ROUNDS rounds, each giving every server one SECONDS window (after
// a 1 s warm-up) in a rotating order. A slow spell of the machine then falls on all three instead
// of on whichever ran during it, so ratios of the totals are steadier than those of one window per
// server (bench.mjs). Prints each round's ratios and the ratios of the totals.
//   node interleaved.mjs WEBSERVER_BINARY UWS_ECHO FLOOR [CONNECTIONS] [ROUNDS] [SECONDS]
// Loopback only; every process started here ends with it.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';

const [binary, uwsEcho, floorBinary, c = '1', rounds = '6', seconds = '3'] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const children = [];
const message = '{"controller":"bench","data":"x"}';

async function start(cmd, args, env, urlPath) {
  const port = await freePort();
  const p = spawn(cmd, args(port), { stdio: 'ignore', env: env ? env(port) : process.env });
  children.push(p);
  await waitForPort(port);
  return { pid: p.pid, url: `ws://127.0.0.1:${port}${urlPath}` };
}

async function load(server) {
  const p = spawn('node', [path.join(here, 'load.mjs'), server.url, c, '1', seconds, String(server.pid), message], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => p.on('exit', r));
  return JSON.parse(out);
}

try {
  const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'gateway-interleaved-'));
  const bin = path.join(tmp, 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  await fs.mkdir(path.join(tmp, 'www'), { recursive: true });
  const servers = {
    ours: await start(binary, () => [], (port) => ({
      PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: path.join(tmp, 'www'),
    }), '/ws'),
    uws: await start(uwsEcho, (port) => [String(port)], null, '/'),
    // The floor's backend port is never used by empty replies.
    floor: await start(floorBinary, (port) => [String(port), '1'], null, '/'),
  };
  const names = Object.keys(servers);
  const totals = Object.fromEntries(names.map((n) => [n, { rt: 0, cpu: 0 }]));
  console.log(`empty replies, ${c} connection(s), ${rounds} rounds of ${seconds} s per server`);
  console.log('| round | ours/uWebSockets | ours/floor | floor/uWebSockets |');
  console.log('|---|---|---|---|');
  for (let r = 0; r < Number(rounds); r++) {
    const perCpu = {};
    for (let i = 0; i < names.length; i++) {
      const name = names[(r + i) % names.length];
      const f = await load(servers[name]);
      totals[name].rt += f.roundTrips;
      totals[name].cpu += f.serverCpu;
      perCpu[name] = f.perCpuSecond;
    }
    console.log(`| ${r + 1} | ${(perCpu.ours / perCpu.uws).toFixed(2)}x | ${(perCpu.ours / perCpu.floor).toFixed(2)}x | ${(perCpu.floor / perCpu.uws).toFixed(2)}x |`);
  }
  const rate = (n) => totals[n].rt / totals[n].cpu;
  console.log(`| all | ${(rate('ours') / rate('uws')).toFixed(3)}x | ${(rate('ours') / rate('floor')).toFixed(3)}x | ${(rate('floor') / rate('uws')).toFixed(3)}x |`);
  console.log(`round trips per CPU-second: ours ${rate('ours').toFixed(0)}, uWebSockets ${rate('uws').toFixed(0)}, floor ${rate('floor').toFixed(0)}`);
  await fs.rm(tmp, { recursive: true, force: true });
} finally {
  for (const p of children) { try { p.kill('SIGTERM'); } catch { /* gone */ } }
}
