// The descriptor flood: connections that send nothing, as many as the server's open-file limit,
// held by client processes of their own (each has its own limit), while a bystander comes as a new
// client every 100 ms: a file on a fresh connection, and a relay from a fresh gateway page through a
// real backend. Loopback only, each phase bounded in time and count; prints one line per phase,
// "phase: figure (target: ...)".
//
// Usage: node bench/reliability/descriptors.mjs WEBSERVER [phase...]
//   held20000   20,000 silent connections at a limit of 20,000, held
//   churn20000  the same, each connection the server closes opened again at once
//   limit4096   6,000 silent connections reopened as they close, at a limit of 4,096: a file that
//               exists is never answered 404
//   pages4096   4,500 gateway pages coming and going at a limit of 4,096 (nothing to close for room):
//               a file that exists is never answered 404, whatever the lack of descriptors
// The bystander's files are 32 names in turn, more than a file handler keeps open, so that each is
// opened.
// DESCRIPTORS_SERVER_CORES (default 12) and DESCRIPTORS_CLIENT_CORES (default 13,14) pin the server
// and the clients with taskset; DESCRIPTORS_SECONDS (default 10) is the bystander's time.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';

const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');
const here = path.dirname(new URL(import.meta.url).pathname);
const SERVER_CORES = process.env.DESCRIPTORS_SERVER_CORES ?? '12';
const CLIENT_CORES = process.env.DESCRIPTORS_CLIENT_CORES ?? '13,14';
const SECONDS = Number(process.env.DESCRIPTORS_SECONDS ?? 10);
const CSS = 'body{color:red}\n';
const FILES = 32;
let nextFile = 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Found on the bench's own search path: the server runs with an empty one.
const which = (cmd) => process.env.PATH.split(':').map((d) => path.join(d, cmd)).find((f) => fs.existsSync(f)) ?? cmd;
const TASKSET = which('taskset');
// Every process the bench starts ends with it, however it ends.
const children = new Set();
const started = (proc) => { children.add(proc); proc.once('exit', () => children.delete(proc)); return proc; };
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGPIPE']) process.on(sig, () => process.exit(1));
const PRLIMIT = which('prlimit');

// ---- a holder process: `--hold PORT COUNT MODE` keeps COUNT connections open, reporting
// {"open","closed"} every 500 ms. MODE: silent (connections that send nothing), reopen (the same,
// each one the server ends opened again at once), pages (gateway pages, each leaving after 1 to 3 s
// and coming back, so that descriptors come free one at a time and are taken again at once).
async function hold(port, count, mode) {
  let open = 0, closed = 0, stopping = false;
  const silent = () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let up = false;
    s.setTimeout(30000);
    s.once('connect', () => { up = true; open++; resolve(); });
    s.on('error', () => {});
    s.on('timeout', () => { if (!up) s.destroy(); });
    s.once('close', () => {
      if (up) { open--; if (!stopping) closed++; }
      if (!up) resolve();
      if (mode === 'reopen' && !stopping) setTimeout(silent, up ? 0 : 50);
    });
  });
  const page = () => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { handshakeTimeout: 30000 });
    let up = false, left = false;
    ws.on('error', () => {});
    ws.once('open', () => {
      up = true; open++; resolve();
      setTimeout(() => { left = true; ws.terminate(); }, 1000 + Math.random() * 2000);
    });
    ws.once('close', () => {
      if (up) { open--; if (!left && !stopping) closed++; }
      if (!up) resolve();
      if (!stopping) setTimeout(page, up ? 0 : 50);
    });
  });
  const openOne = mode === 'pages' ? page : silent;
  const tell = () => process.stdout.write(`${JSON.stringify({ open, closed })}\n`);
  const timer = setInterval(tell, 500);
  // Told to stop, or the bench gone.
  const stop = () => { stopping = true; clearInterval(timer); process.exit(0); };
  readline.createInterface({ input: process.stdin }).on('line', stop).on('close', stop);
  for (let i = 0; i < count; i += 500) {
    const batch = Array.from({ length: Math.min(500, count - i) }, openOne);
    // Pages past the limit wait for their answer: open them all without waiting for each.
    if (mode !== 'pages') await Promise.all(batch);
  }
  tell();
}

// ---- the bench
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const fdCount = (pid) => { try { return fs.readdirSync(`/proc/${pid}/fd`).length; } catch { return -1; } };
const vmField = (pid, f) => { try { return Number(new RegExp(`${f}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); } catch { return NaN; } };

// The recording backend of the end-to-end tests, on the clients' cores.
async function startBackend() {
  const proc = started(spawn(TASKSET, ['-c', CLIENT_CORES, process.execPath, path.join(here, '../../tests/e2e/peers/backend.mjs')],
    { stdio: ['ignore', 'pipe', 'inherit'] }));
  const [line] = await Promise.race([
    new Promise((resolve) => readline.createInterface({ input: proc.stdout }).once('line', (l) => resolve([l]))),
    new Promise((_, reject) => proc.once('exit', () => reject(new Error('backend ended')))),
  ]);
  return { port: JSON.parse(line).port, stop: () => proc.kill('SIGKILL') };
}

// The server at an open-file limit of `limit` (soft and hard), pinned to its cores.
async function startServer(bin, limit, backendPort) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'descriptors-'));
  fs.mkdirSync(path.join(root, 'static'));
  fs.writeFileSync(path.join(root, 'index.html'), 'entry');
  for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(root, `static/f${i}.css`), CSS);
  const port = await freePort();
  const env = {
    PATH: '/nonexistent', HOME: root, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: root,
    VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backendPort}`,
  };
  const proc = started(spawn(TASKSET, ['-c', SERVER_CORES, PRLIMIT, `--nofile=${limit}:${limit}`, path.resolve(bin)],
    { env, stdio: ['ignore', 'ignore', 'pipe'] }));
  const stderr = [];
  readline.createInterface({ input: proc.stderr }).on('line', (l) => stderr.push(l));
  let exited = false;
  proc.on('exit', () => { exited = true; });
  for (let i = 0; i < 400; i++) {
    if (await fileOnce(port).then((r) => r.status === 200, () => false)) break;
    await sleep(25);
  }
  return {
    port, pid: proc.pid, stderr,
    get running() { return !exited; },
    async stop() {
      if (!exited) { proc.kill('SIGTERM'); await new Promise((r) => { proc.once('exit', r); setTimeout(r, 3000); }); }
      if (!exited) proc.kill('SIGKILL');
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// GET /static/fN.css (the next N) on a fresh connection: {status, ms}; rejects on a failure or
// after 5 s.
function fileOnce(port) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const name = `/static/f${nextFile++ % FILES}.css`;
    const s = net.connect(port, '127.0.0.1', () => s.write(`GET ${name} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`));
    let text = '';
    const timer = setTimeout(() => { s.destroy(); reject(new Error('timeout')); }, 5000);
    s.on('data', (d) => { text += d; });
    s.on('close', () => {
      clearTimeout(timer);
      const status = Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1] ?? 0);
      if (status === 200 && !text.endsWith(CSS)) reject(new Error('cut short'));
      else if (status) resolve({ status, ms: performance.now() - t0 });
      else reject(new Error('closed without an answer'));
    });
    s.on('error', () => {});
  });
}

// A relay from a fresh gateway page: resolves with the ms to the reply, or to the relay's error
// record (`error` set: the backend could not be reached); rejects after 5 s.
function relayOnce(port) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    const timer = setTimeout(() => { ws.terminate(); reject(new Error('timeout')); }, 5000);
    ws.on('error', (e) => { clearTimeout(timer); ws.terminate(); reject(e); });
    ws.on('open', () => ws.send(JSON.stringify({ method: 'get', controller: 'json', data: '' })));
    ws.on('message', (d) => {
      clearTimeout(timer);
      ws.terminate();
      const reply = JSON.parse(d.toString());
      if (reply.controller === 'json' && reply.ok === true) resolve({ ms: performance.now() - t0 });
      else if (reply.error?.message === 'not response vq') resolve({ ms: performance.now() - t0, error: true });
      else reject(new Error(`reply ${d.toString().slice(0, 60)}`));
    });
  });
}

// Holder processes on the clients' cores, `per` connections each.
async function startHolders(port, total, mode) {
  const per = 5000;
  const holders = [];
  for (let left = total; left > 0; left -= per) {
    const proc = spawn(TASKSET, ['-c', CLIENT_CORES, process.execPath, process.argv[1], '--hold', String(port), String(Math.min(per, left)), mode],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    started(proc);
    const h = { proc, open: 0, closed: 0, done: false };
    readline.createInterface({ input: proc.stdout }).on('line', (l) => { Object.assign(h, JSON.parse(l)); });
    holders.push(h);
  }
  return {
    open: () => holders.reduce((n, h) => n + h.open, 0),
    closed: () => holders.reduce((n, h) => n + h.closed, 0),
    stop() { for (const h of holders) { h.proc.stdin.end('stop\n'); setTimeout(() => h.proc.kill('SIGKILL'), 2000); } },
  };
}

const pct = (xs, p) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))] : NaN);
const ms = (x) => `${x.toFixed(1)} ms`;
const latency = (xs) => { xs.sort((a, b) => a - b); return `p50 ${ms(pct(xs, 50))}, p99 ${ms(pct(xs, 99))}, max ${ms(xs.at(-1) ?? NaN)}`; };

async function phase(bin, { name, limit, flood, mode, target }) {
  const backend = await startBackend();
  const srv = await startServer(bin, limit, backend.port);
  const fdsBefore = fdCount(srv.pid);
  const holders = await startHolders(srv.port, flood, mode);
  // Until the holders have opened what they can (the server's limit plus its listen backlog), at most 90 s.
  let last = -1;
  for (let t = 0; t < 180; t++) {
    await sleep(500);
    const now = holders.open();
    if (now >= flood || (now === last && now > 0)) break;
    last = now;
  }
  const fdsHeld = fdCount(srv.pid);
  const heldByClients = holders.open();
  const statuses = {};
  const files = [], relays = [];
  let fileFailed = 0, relayFailed = 0, relayRecords = 0;
  const failures = new Set();
  const end = Date.now() + SECONDS * 1000;
  const bystander = [];
  while (Date.now() < end) {
    bystander.push(fileOnce(srv.port).then((r) => {
      statuses[r.status] = (statuses[r.status] ?? 0) + 1;
      if (r.status === 200) files.push(r.ms); else fileFailed++;
    }, (e) => { fileFailed++; failures.add(`file: ${e.message}`); }));
    bystander.push(relayOnce(srv.port).then((r) => (r.error ? relayRecords++ : relays.push(r.ms)), (e) => { relayFailed++; failures.add(`relay: ${e.message}`); }));
    await sleep(100);
  }
  await Promise.all(bystander);
  const acceptLines = srv.stderr.filter((l) => l.includes('http: Accept error:'));
  const waits = [...new Set(acceptLines.map((l) => /retrying in (\S+)$/.exec(l)?.[1]))];
  const closedByServer = holders.closed();
  const what = mode === 'pages' ? 'gateway pages' : 'silent connections';
  const figure = `limit ${limit}, ${heldByClients} ${what} open at the clients (server descriptors ${fdsBefore} → ${fdsHeld}); ` +
    `new client's file: ${files.length} answered 200, ${fileFailed} not (statuses ${JSON.stringify(statuses)}), ${latency(files)}; ` +
    `new page's relay: ${relays.length} answered, ${relayRecords} error records, ${relayFailed} failed, ${latency(relays)}; ` +
    `${closedByServer} ${what} closed by the server; ${acceptLines.length} accept lines (waits ${waits.join(', ')}); ` +
    `peak RSS ${(vmField(srv.pid, 'VmHWM') / 1024).toFixed(0)} MB; alive: ${srv.running}` +
    (failures.size ? `; failures: ${[...failures].slice(0, 4).join('; ')}` : '');
  console.log(`${name}: ${figure} (target: ${target})`);
  holders.stop();
  await sleep(500);
  await srv.stop();
  backend.stop();
}

if (process.argv[2] === '--hold') {
  await hold(Number(process.argv[3]), Number(process.argv[4]), process.argv[5]);
} else {
  const bin = process.argv[2];
  if (!bin) { console.error('usage: node bench/reliability/descriptors.mjs WEBSERVER [phase...]'); process.exit(2); }
  const phases = {
    held20000: { limit: 20000, flood: 20000, mode: 'silent', target: 'every new client\'s file and relay served' },
    churn20000: { limit: 20000, flood: 20000, mode: 'reopen', target: 'every new client\'s file and relay served' },
    limit4096: { limit: 4096, flood: 6000, mode: 'reopen', target: 'the files never answered 404; every file and relay served' },
    pages4096: { limit: 4096, flood: 4500, mode: 'pages', target: 'the files never answered 404 (500 when no descriptor could be had)' },
  };
  const chosen = process.argv.length > 3 ? process.argv.slice(3) : Object.keys(phases);
  for (const name of chosen) {
    if (!phases[name]) { console.error(`unknown phase ${name}`); process.exit(2); }
    await phase(bin, { name, ...phases[name] });
  }
  process.exit(0);
}
