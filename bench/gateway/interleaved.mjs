// Round trips per server CPU-second (and per second) of the gateway beside its peers, measured in
// turns: ROUNDS rounds, each giving every server one SECONDS window (after a 1 s warm-up) in an
// order that rotates from round to round. A slow spell of the machine then falls on all of them
// instead of on whichever ran during it, so ratios of the totals are steadier than those of one
// window per server (bench.mjs). Prints each round's ratios and the ratios of the totals.
//   node interleaved.mjs empty   WEBSERVER_BINARY UWS_ECHO FLOOR [CONNECTIONS] [ROUNDS] [SECONDS]
//     empty replies: the gateway, the uWebSockets echo, the bare epoll floor
//   node interleaved.mjs relayed WEBSERVER_BINARY FLOOR [CONNECTIONS] [ROUNDS] [SECONDS]
//     replies relayed from a local nginx: the gateway, the Node `ws` relay, the floor
// SERVER_CPUS, CLIENT_CPUS and BACKEND_CPUS (taskset lists such as 0-3, 8-11, 4-7) pin the servers
// under test, the load clients and the relays' nginx backend to cores of their own.
// Loopback only; every process started here ends with it.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';
import { startNginx } from './nginx.mjs';

const [mode, binary, ...rest] = process.argv.slice(2);
const [uwsEcho, floorBinary, c = '1', rounds = '6', seconds = '3'] = mode === 'relayed' ? [null, ...rest] : rest;
const here = path.dirname(new URL(import.meta.url).pathname);
const children = [];
const message = mode === 'relayed' ? '{"method":"get","controller":"bench"}' : '{"controller":"bench","data":"x"}';

// A command pinned to the cores of `list` (a taskset list), or as it is when none is given.
const pinned = (list, cmd, args) => (list ? ['taskset', ['-c', list, cmd, ...args]] : [cmd, args]);

async function start(cmd, args, env, urlPath) {
  const port = await freePort();
  const p = spawn(...pinned(process.env.SERVER_CPUS, cmd, args(port)), { stdio: 'ignore', env: env ? env(port) : process.env });
  children.push(p);
  await waitForPort(port);
  return { pid: p.pid, url: `ws://127.0.0.1:${port}${urlPath}` };
}

// The Node relay prints its port once listening.
async function startNodeRelay(nginxPort) {
  const p = spawn(...pinned(process.env.SERVER_CPUS, 'node', [path.join(here, 'peers.mjs'), 'relay', String(nginxPort)]), { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(p);
  const line = await new Promise((resolve) => p.stdout.once('data', (d) => resolve(d.toString())));
  return { pid: p.pid, url: `ws://127.0.0.1:${JSON.parse(line).port}/` };
}

async function load(server) {
  const p = spawn(...pinned(process.env.CLIENT_CPUS, 'node', [path.join(here, 'load.mjs'), server.url, c, '1', seconds, String(server.pid), message]), { stdio: ['ignore', 'pipe', 'inherit'] });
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
  // The backend of the relayed case; empty replies never reach it (port 1 then).
  const backendPort = mode === 'relayed' ? (await startNginx(tmp, children)).port : 1;
  const servers = {
    ours: await start(binary, () => [], (port) => ({
      PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: path.join(tmp, 'www'),
      VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backendPort}`,
    }), '/ws'),
    peer: mode === 'relayed' ? await startNodeRelay(backendPort) : await start(uwsEcho, (port) => [String(port)], null, '/'),
    floor: await start(floorBinary, (port) => [String(port), String(backendPort)], null, '/'),
  };
  const peer = mode === 'relayed' ? 'Node relay' : 'uWebSockets';
  const names = Object.keys(servers);
  const totals = Object.fromEntries(names.map((n) => [n, { rt: 0, cpu: 0, secs: 0, threads: [] }]));
  console.log(`${mode === 'relayed' ? 'relayed' : 'empty'} replies, ${c} connection(s), ${rounds} rounds of ${seconds} s per server`);
  console.log(`| round | ours/${peer} per CPU-s (per s) | ours/floor per CPU-s | floor/${peer} per CPU-s (per s) |`);
  console.log('|---|---|---|---|');
  for (let r = 0; r < Number(rounds); r++) {
    const f = {};
    for (let i = 0; i < names.length; i++) {
      const name = names[(r + i) % names.length];
      f[name] = await load(servers[name]);
      totals[name].rt += f[name].roundTrips;
      totals[name].cpu += f[name].serverCpu;
      totals[name].secs += f[name].roundTrips / f[name].perSecond;
      totals[name].threads.push(f[name].threadsWorking);
    }
    const cpu = (a, b) => (f[a].perCpuSecond / f[b].perCpuSecond).toFixed(2);
    const wall = (a, b) => (f[a].perSecond / f[b].perSecond).toFixed(2);
    console.log(`| ${r + 1} | ${cpu('ours', 'peer')}x (${wall('ours', 'peer')}x) | ${cpu('ours', 'floor')}x | ${cpu('floor', 'peer')}x (${wall('floor', 'peer')}x) |`);
  }
  const perCpu = (n) => totals[n].rt / totals[n].cpu;
  const perSec = (n) => totals[n].rt / totals[n].secs;
  console.log(`| all | ${(perCpu('ours') / perCpu('peer')).toFixed(3)}x (${(perSec('ours') / perSec('peer')).toFixed(3)}x) | ` +
    `${(perCpu('ours') / perCpu('floor')).toFixed(3)}x | ${(perCpu('floor') / perCpu('peer')).toFixed(3)}x (${(perSec('floor') / perSec('peer')).toFixed(3)}x) |`);
  console.log(`round trips per CPU-second: ours ${perCpu('ours').toFixed(0)}, ${peer} ${perCpu('peer').toFixed(0)}, floor ${perCpu('floor').toFixed(0)}; ` +
    `server CPU per round trip: ours ${(1e6 / perCpu('ours')).toFixed(1)} µs, floor ${(1e6 / perCpu('floor')).toFixed(1)} µs; ` +
    `server CPU share: ours ${(totals.ours.cpu / totals.ours.secs * 100).toFixed(0)} %, ${peer} ${(totals.peer.cpu / totals.peer.secs * 100).toFixed(0)} %, ` +
    `floor ${(totals.floor.cpu / totals.floor.secs * 100).toFixed(0)} %; our threads working (> 5 % of a core), by round: ${totals.ours.threads.join(', ')}`);
  await fs.rm(tmp, { recursive: true, force: true });
} finally {
  for (const p of children) { try { p.kill('SIGTERM'); } catch { /* gone */ } }
}
