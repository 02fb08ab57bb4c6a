// Orchestrates the gateway benchmark (see ./run): starts nginx, the server and the Node peers on
// loopback, runs the load clients one after another, and prints a table of figures.
//   node bench.mjs WEBSERVER_BINARY SECONDS IDLE_CONNECTIONS [UWS_ECHO] [FLOOR]
// UWS_ECHO is the uWebSockets echo server, FLOOR the bare epoll relay (floor.cpp); rows against
// each are added when given.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';
import { startNginx } from './nginx.mjs';

const [binary, seconds, idleCount, uwsEcho, floorBinary] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const WARMUP = 2;
const children = [];

function start(cmd, args, opts = {}) {
  const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], ...opts });
  children.push(p);
  return p;
}

async function startPeer(mode, ...args) {
  const p = start('node', [path.join(here, 'peers.mjs'), mode, ...args]);
  const line = await new Promise((resolve) => p.stdout.once('data', (d) => resolve(d.toString())));
  return { pid: p.pid, port: JSON.parse(line).port, proc: p };
}

// The uWebSockets echo server (built by ./run from its sources, never downloaded): UWS_ECHO PORT.
async function startUws() {
  if (!uwsEcho) return null;
  const port = await freePort();
  const p = start(uwsEcho, [String(port)], { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitForPort(port);
  return { pid: p.pid, port, proc: p };
}

// The bare epoll relay (floor.cpp): FLOOR PORT BACKEND_PORT.
async function startFloor(backendPort) {
  if (!floorBinary) return null;
  const port = await freePort();
  const p = start(floorBinary, [String(port), String(backendPort)], { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitForPort(port);
  return { pid: p.pid, port, proc: p };
}

async function startServer(tmp, env) {
  const port = await freePort();
  const bin = path.join(tmp, 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  await fs.mkdir(path.join(tmp, 'www'), { recursive: true });
  const p = start(binary, [], {
    env: { PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: path.join(tmp, 'www'), ...env },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  await waitForPort(port);
  return { pid: p.pid, port, proc: p };
}

async function load(url, c, pid, message) {
  const p = spawn('node', [path.join(here, 'load.mjs'), url, String(c), String(WARMUP), seconds, String(pid), message], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => p.on('exit', r));
  return JSON.parse(out);
}

async function idle(port, pid) {
  const p = spawn('node', [path.join(here, 'idle.mjs'), String(port), idleCount, String(pid)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => p.on('exit', r));
  return JSON.parse(out);
}

// The figures for bench/chart.mjs: one line per case, ours beside the peer (see bench/figures.sh).
async function recordFigures(rows, idleOurs, idleTheirs) {
  const out = process.env.BENCH_OUT ?? path.join(here, '..', 'out');
  await fs.mkdir(out, { recursive: true });
  const lines = rows.filter((r) => !r.aside).map((r) => [r.what, 'round trips/s', 'higher', 'webserver', r.ours.perSecond.toFixed(0), r.peer, r.theirs.perSecond.toFixed(0)]);
  lines.push([`${idleCount} idle connections: RSS per connection`, 'B', 'lower', 'webserver', idleOurs.perConnection.toFixed(0), 'Node ws server', idleTheirs.perConnection.toFixed(0)]);
  await fs.writeFile(path.join(out, 'gateway.tsv'), lines.map((l) => l.join('\t') + '\n').join(''));
}

const fmt = (x, d = 0) => (x == null ? '-' : x.toLocaleString('en-US', { maximumFractionDigits: d, minimumFractionDigits: d }));

try {
  const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'gateway-bench-'));
  const nginx = await startNginx(tmp, children);
  const server = await startServer(tmp, { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${nginx.port}` });
  const echo = await startPeer('echo');
  const relay = await startPeer('relay', String(nginx.port));
  const gw = `ws://127.0.0.1:${server.port}/ws`;

  // CASES=relayed (or empty) runs only those rows; the idle part needs IDLE_CONNECTIONS > 0.
  const uws = await startUws();
  const floor = await startFloor(nginx.port);
  const cases = (process.env.CASES ?? 'empty,relayed,large').split(',');
  const rows = [];
  for (const c of cases.includes('empty') ? [1, 64] : []) {
    const msg = '{"controller":"bench","data":"x"}';
    const ours = await load(gw, c, server.pid, msg);
    const theirs = await load(`ws://127.0.0.1:${echo.port}/`, c, echo.pid, msg);
    rows.push({ what: `empty reply, C=${c}`, ours, theirs, peer: 'Node ws echo' });
    if (uws) {
      const u = await load(`ws://127.0.0.1:${uws.port}/`, c, uws.pid, msg);
      rows.push({ what: `empty reply, C=${c}`, ours, theirs: u, peer: 'uWebSockets echo' });
    }
    if (floor) {
      const f = await load(`ws://127.0.0.1:${floor.port}/`, c, floor.pid, msg);
      rows.push({ what: `empty reply, C=${c}`, ours, theirs: f, peer: 'bare epoll floor' });
    }
  }
  for (const c of cases.includes('relayed') ? [1, 64] : []) {
    const msg = '{"method":"get","controller":"bench"}';
    const ours = await load(gw, c, server.pid, msg);
    const theirs = await load(`ws://127.0.0.1:${relay.port}/`, c, relay.pid, msg);
    rows.push({ what: `relayed via nginx, C=${c}`, ours, theirs, peer: 'Node ws relay' });
    if (floor) {
      const f = await load(`ws://127.0.0.1:${floor.port}/`, c, floor.pid, msg);
      rows.push({ what: `relayed via nginx, C=${c}`, ours, theirs: f, peer: 'bare epoll floor' });
      rows.push({ what: `relayed via nginx, C=${c}`, ours: f, theirs, peer: 'Node ws relay, the floor in place of the gateway', aside: true });
    }
  }

  // Large JSON replies relayed: MB/s of reply payload.
  const large = [];
  for (const [name, size] of cases.includes('large') ? [['1m', 1 << 20], ['10m', 10 << 20]] : []) {
    for (const c of [1, 8]) {
      const msg = `{"method":"get","controller":"big/${name}"}`;
      const ours = await load(gw, c, server.pid, msg);
      const theirs = await load(`ws://127.0.0.1:${relay.port}/`, c, relay.pid, msg);
      large.push({ what: `${name} JSON reply relayed, C=${c}`, size, ours, theirs });
    }
  }

  console.log(`round trips over ${seconds} s after a ${WARMUP} s warm-up (server CPU = user + system of the server process)`);
  console.log('| case | gateway rt/s | peer rt/s | ratio | gateway rt/CPU-s | peer rt/CPU-s | ratio | gateway p99 ms | peer p99 ms |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.what} (vs ${r.peer}) | ${fmt(r.ours.perSecond)} | ${fmt(r.theirs.perSecond)} | ${fmt(r.ours.perSecond / r.theirs.perSecond, 2)}x | ` +
      `${fmt(r.ours.perCpuSecond)} | ${fmt(r.theirs.perCpuSecond)} | ${fmt(r.ours.perCpuSecond / r.theirs.perCpuSecond, 2)}x | ` +
      `${fmt(r.ours.p99Ms, 2)} | ${fmt(r.theirs.p99Ms, 2)} |`);
  }

  if (large.length) {
    console.log('');
    console.log('| case (vs Node ws relay) | gateway MB/s | peer MB/s | ratio | gateway MB/CPU-s | peer MB/CPU-s | ratio |');
    console.log('|---|---|---|---|---|---|---|');
    for (const r of large) {
      // MB of reply payload as received by the pages (an error record instead of the object would
      // show as a collapse here, not as speed).
      const mb = (x) => (x == null ? null : x / 1e6);
      console.log(`| ${r.what} | ${fmt(mb(r.ours.bytesPerSecond), 1)} | ${fmt(mb(r.theirs.bytesPerSecond), 1)} | ${fmt(r.ours.bytesPerSecond / r.theirs.bytesPerSecond, 2)}x | ` +
        `${fmt(mb(r.ours.bytesPerCpuSecond), 1)} | ${fmt(mb(r.theirs.bytesPerCpuSecond), 1)} | ${fmt(r.ours.bytesPerCpuSecond / r.theirs.bytesPerCpuSecond, 2)}x |`);
    }
  }

  // Idle connections, each against a fresh process.
  if (Number(idleCount) > 0) {
    const idleServer = await startServer(path.join(tmp, 'idle'), {});
    const idleEcho = await startPeer('echo');
    const ours = await idle(idleServer.port, idleServer.pid);
    const theirs = await idle(idleEcho.port, idleEcho.pid);
    const idleUws = uws ? await startUws() : null;
    const u = idleUws ? await idle(idleUws.port, idleUws.pid) : null;
    console.log('');
    console.log(`| ${fmt(Number(idleCount))} idle connections | RSS growth | per connection |`);
    console.log('|---|---|---|');
    console.log(`| gateway | ${fmt((ours.rssAfter - ours.rssBefore) / 1048576, 1)} MiB | ${fmt(ours.perConnection)} B |`);
    console.log(`| Node ws server | ${fmt((theirs.rssAfter - theirs.rssBefore) / 1048576, 1)} MiB | ${fmt(theirs.perConnection)} B |`);
    if (u) console.log(`| uWebSockets echo | ${fmt((u.rssAfter - u.rssBefore) / 1048576, 1)} MiB | ${fmt(u.perConnection)} B |`);
    console.log(`ratio: ${fmt(ours.perConnection / theirs.perConnection, 2)}x`);
    await recordFigures(rows, ours, theirs);
  }
  await fs.rm(tmp, { recursive: true, force: true });
} finally {
  for (const p of children) { try { p.kill('SIGTERM'); } catch { /* gone */ } }
}
