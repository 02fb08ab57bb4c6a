// Reliability cases of the HTTP layer, each bounded in time and count, loopback only:
//   long header fields (64 KiB - 1, 64 KiB, 512 KiB, just over the head limit), memory before and after;
//   2,000 clients sending a request head at one byte per second while another client is served;
//   an open-file limit of 256 with 400 connections, then recovery once they close;
//   request smuggling shapes, each followed by a second request that must never be answered.
// Usage: node bench/reliability/reliability.mjs WEBSERVER [SLOW_CLIENTS] [SLOW_SECONDS]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { getStatic } from './static-get.mjs';

const bin = process.argv[2];  // or --drip PORT N SECONDS: the slow clients' own process
const slowClients = Number(process.argv[3] ?? 2000);
const slowSeconds = Number(process.argv[4] ?? 10);
const HEAD_LIMIT = 1024 * 1024 + 4096;
const CSS = 'body{color:red}\n';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function start({ openFiles } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'reliability-'));
  fs.mkdirSync(path.join(root, 'static'));
  fs.writeFileSync(path.join(root, 'index.html'), 'entry');
  fs.writeFileSync(path.join(root, 'static/x.css'), CSS);
  const port = await freePort();
  const env = { PATH: '/nonexistent', HOME: root, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: root };
  const [cmd, argv] = openFiles ? ['/bin/sh', ['-c', `ulimit -n ${openFiles} && exec "$0"`, bin]] : [bin, []];
  const proc = spawn(cmd, argv, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const stderr = [];
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => stderr.push(...d.split('\n').filter(Boolean)));
  let exited = false;
  proc.on('exit', () => { exited = true; });
  for (let i = 0; i < 200 && !(await get(port).then(() => true, () => false)); i++) await sleep(25);
  return {
    port, proc, stderr,
    get running() { return !exited; },
    rssKiB: (field = 'VmRSS') => Number(fs.readFileSync(`/proc/${proc.pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]),
    stop() { proc.kill('SIGTERM'); fs.rmSync(root, { recursive: true, force: true }); },
  };
}

// One GET of the static file on a fresh connection; resolves with the latency in ms.
const get = (port, timeoutMs = 5000) => getStatic(port, { timeoutMs, body: CSS });

function exchange(port, bytes, quietMs = 500) {
  return new Promise((resolve) => {
    const chunks = [];
    let closed = false;
    const s = net.connect(port, '127.0.0.1', () => s.write(bytes));
    let quiet = setTimeout(() => done(), quietMs + 2000);
    const done = () => { clearTimeout(quiet); s.destroy(); resolve({ text: Buffer.concat(chunks).toString('latin1'), closed }); };
    s.on('data', (d) => { chunks.push(d); clearTimeout(quiet); quiet = setTimeout(done, quietMs); });
    s.on('end', () => { closed = true; done(); });
    s.on('error', () => { closed = true; done(); });
  });
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const rows = [];
const row = (kase, figure) => { rows.push([kase, figure]); console.log(`${kase}: ${figure}`); };

async function longFields() {
  const srv = await start();
  const before = srv.rssKiB();
  const line = 'GET /static/x.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n';
  const results = [];
  for (const [label, head] of [
    ['value 64 KiB-1', `${line}X-Big: ${'a'.repeat(65535)}\r\n\r\n`],
    ['name 64 KiB', `${line}${'N'.repeat(65536)}: v\r\n\r\n`],
    ['value 512 KiB', `${line}X-Big: ${'a'.repeat(512 * 1024)}\r\n\r\n`],
    ['value over the limit', `${line}X-Big: ${'a'.repeat(HEAD_LIMIT)}\r\n\r\n`],
  ]) {
    const res = await exchange(srv.port, head);
    results.push(`${label} → ${res.text.slice(9, 12)}`);
  }
  for (let i = 0; i < 100; i++) await exchange(srv.port, `${line}X-Big: ${'a'.repeat(512 * 1024)}\r\n\r\n`, 50);
  await get(srv.port);
  row('long header field (one request each, then 100 × 512 KiB)',
    `${results.join(', ')}; still serving: ${srv.running}; RSS ${(before / 1024).toFixed(1)} → ${(srv.rssKiB() / 1024).toFixed(1)} MB (peak ${(srv.rssKiB('VmHWM') / 1024).toFixed(1)} MB)`);
  srv.stop();
}

// The slow clients run in a process of their own, so that their writes do not delay the measuring
// client's event loop.
async function drip(port, n, seconds) {
  const head = Buffer.from(`GET /static/x.css HTTP/1.1\r\nHost: x\r\nX-Slow: ${'s'.repeat(64)}\r\n\r\n`);
  const sockets = [];
  for (let i = 0; i < n; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    sockets.push(s);
    if (i % 200 === 199) await sleep(10);
  }
  process.stdout.write('connected\n');
  for (let sent = 0; sent < seconds + 2; sent++) {
    for (const s of sockets) if (!s.destroyed) s.write(head.subarray(sent, sent + 1));
    await sleep(1000);
  }
  process.exit(0);
}

async function slowHeads() {
  const srv = await start();
  const before = srv.rssKiB();
  const child = spawn(process.execPath, [new URL(import.meta.url).pathname, '--drip', String(srv.port), String(slowClients), String(slowSeconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  const lat = [];
  let failed = 0;
  const until = Date.now() + slowSeconds * 1000;
  while (Date.now() < until) {
    try { lat.push(await get(srv.port)); } catch { failed++; }
    await sleep(20);
  }
  const during = srv.rssKiB();
  child.kill();
  row(`${slowClients} slow clients (1 byte/s of a head, ${slowSeconds} s) while another is served`,
    `${lat.length} requests served, ${failed} failed; latency p50 ${pct(lat, 0.5).toFixed(1)} ms, p99 ${pct(lat, 0.99).toFixed(1)} ms, max ${Math.max(...lat).toFixed(1)} ms; RSS ${(before / 1024).toFixed(1)} → ${(during / 1024).toFixed(1)} MB`);
  srv.stop();
}

async function fewDescriptors() {
  const srv = await start({ openFiles: 256 });
  const sockets = [];
  for (let i = 0; i < 400; i++) {
    const s = net.connect(srv.port, '127.0.0.1');
    s.on('error', () => {});
    sockets.push(s);
  }
  await sleep(2000);
  const backoff = srv.stderr.filter((l) => l.includes('http: Accept error:'));
  const waits = backoff.map((l) => l.match(/retrying in (\S+)$/)?.[1]);
  for (const s of sockets) s.destroy();
  const t0 = Date.now();
  let ok = false;
  while (!ok && Date.now() - t0 < 10000) ok = await get(srv.port, 2000).then(() => true, () => false);
  row('open-file limit 256, 400 connections, then all closed',
    `${backoff.length} back-off lines (waits ${[...new Set(waits)].join(', ')}); served again ${ok ? `after ${Date.now() - t0} ms` : 'never (10 s)'}; still running: ${srv.running}`);
  srv.stop();
}

async function smuggling() {
  const srv = await start();
  const second = 'GET /static/x.css HTTP/1.1\r\nHost: x\r\n\r\n';
  const post = (fields, body = '') => `POST /static/x.css HTTP/1.1\r\nHost: x\r\n${fields}\r\n${body}`;
  const shapes = [
    post('Content-Length: 5\r\nTransfer-Encoding: chunked\r\n', '0\r\n\r\n'),
    post('Content-Length: 0\r\nTransfer-Encoding: xchunked\r\n'),
    post('Transfer-Encoding: xchunked\r\n'),
    post('Transfer-Encoding: chunked, identity\r\n', '0\r\n\r\n'),
    post('Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n', '0\r\n\r\n'),
    post('Transfer-Encoding: gzip, chunked\r\n', '0\r\n\r\n'),
    post('Transfer-Encoding: identity\r\n', '0\r\n\r\n'),
    post('Content-Length: 3\r\nContent-Length: 0\r\n', 'abc'),
    post('Content-Length: 3, 0\r\n', 'abc'),
    post('Content-Length: -1\r\n'),
    post('X-A: a\r\n b\r\nContent-Length: 0\r\n'),
    post('Transfer-Encoding:\r\n chunked\r\n', '0\r\n\r\n'),
    'GET /static/x.css HTTP/1.1\nHost: x\n\n',
    post('X-A: a\nContent-Length: 0\r\n'),
    post('X-A: a\0b\r\nContent-Length: 0\r\n'),
    post('Content-Length : 0\r\n'),
    post('Transfer-Encoding: chunked\r\n', '8000000000000000\r\n'),
    post('Transfer-Encoding: chunked\r\n', 'ffffffffffffffffff\r\n'),
    post('Transfer-Encoding: chunked\r\n', '1\nx\r\n0\r\n\r\n'),
  ];
  const counts = {};
  let leaked = 0, open = 0;
  for (const s of shapes) {
    const res = await exchange(srv.port, s + second);
    const statuses = res.text.match(/HTTP\/1\.1 \d{3}/g) ?? [];
    counts[statuses[0] ?? 'none'] = (counts[statuses[0] ?? 'none'] ?? 0) + 1;
    if (statuses.length > 1 || res.text.includes(CSS)) leaked++;
    if (!res.closed) open++;
  }
  row(`request smuggling shapes (${shapes.length}), each followed by a second request`,
    `${Object.entries(counts).map(([k, v]) => `${v} × ${k.slice(9)}`).join(', ')}; second request answered: ${leaked}; connections left open: ${open}; still serving: ${await get(srv.port).then(() => true, () => false)}`);
  srv.stop();
}

if (process.argv[2] === '--drip') await drip(Number(process.argv[3]), Number(process.argv[4]), Number(process.argv[5]));
const only = process.env.ONLY;
for (const [name, fn] of Object.entries({ longFields, slowHeads, fewDescriptors, smuggling })) {
  if (!only || only.split(',').includes(name)) await fn();
}
console.log('\n| case | figure |\n|---|---|');
for (const [k, v] of rows) console.log(`| ${k} | ${v} |`);
process.exit(0);
