// Attacks on memory and liveness, each bounded in time and count, loopback only, each printing its
// figure on one line "attack: figure ... (target ...)". Every attack watches the server's RSS and
// ends it past RELIABILITY_RSS_CAP_MB (default 3072), so that a run never takes the machine down.
// Peak RSS is VmHWM of /proc/PID/status, RSS now VmRSS.
//
// Usage: node bench/reliability/attacks.mjs WEBSERVER attack...
//   heads2000 heads200  N connections each sending a 1 MiB head of tiny fields "a:\r\n" at once
//   unfinished          300 connections holding 1 MiB unfinished heads for 20 s, then a new request
//   ranges              50 unread requests of 250,000 one-byte ranges against a 1 MiB file
//   stdout              standard output a pipe nobody reads: an open page's relay and /static/
//   pingflood           a page floods pings without reading, then sends a POST
//   halfopen            10,000 WebSocket peers that vanish (a blackhole route in a network namespace)
//   churn               5,000 pages connect, send a 64 KiB message and leave, 10 rounds
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { getStatic } from './static-get.mjs';

const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');
const here = path.dirname(new URL(import.meta.url).pathname);
const bin = process.argv[2];
const attacks = process.argv.slice(3);
const CAP_KIB = Number(process.env.RELIABILITY_RSS_CAP_MB ?? 3072) * 1024;
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kib) => `${(kib / 1024).toFixed(0)} MB`;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function status(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (f) => Number(new RegExp(`${f}:\\s+(\\d+)`).exec(s)[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

function openFds(pid) {
  try { return fs.readdirSync(`/proc/${pid}/fd`).length; } catch { return -1; }
}

// A backend peer (the end-to-end tests' recording backend).
async function startBackend() {
  const proc = spawn(process.execPath, [path.join(here, '../../tests/e2e/peers/backend.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => { text += d; const nl = text.indexOf('\n'); if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)).port); });
    proc.once('exit', () => reject(new Error('backend ended')));
  });
  return {
    port,
    requests: async () => (await fetch(`http://127.0.0.1:${port}/_requests`)).json(),
    stop() { proc.kill('SIGKILL'); },
  };
}

// Starts the server with a web root holding static/x.css and a 1 MiB static/big.bin.
// stdout: 'ignore' or 'pipe'. prefix: a command to run it under (e.g. a network namespace).
async function start({ stdout = 'ignore', env = {}, prefix = [] } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'attack-'));
  fs.mkdirSync(path.join(root, 'static'));
  fs.writeFileSync(path.join(root, 'index.html'), 'entry');
  fs.writeFileSync(path.join(root, 'static/x.css'), 'body{color:red}\n');
  fs.writeFileSync(path.join(root, 'static/big.bin'), crypto.randomBytes(MiB));
  const port = await freePort();
  const fullEnv = { PATH: '/nonexistent', HOME: root, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: root, ...env };
  const argv = [...prefix, bin];
  const proc = spawn(argv[0], argv.slice(1), { env: fullEnv, stdio: ['ignore', stdout, 'pipe'] });
  const stderr = [];
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => stderr.push(...d.split('\n').filter(Boolean)));
  let exited = false;
  proc.on('exit', () => { exited = true; });
  let pid = proc.pid;
  for (let i = 0; i < 400 && !(await fetchStatic(port).then(() => true, () => false)); i++) await sleep(25);
  if (prefix.length) {
    // The server is a child of the prefix command: find it by its name under that process.
    const child = spawnSync('pgrep', ['-P', String(proc.pid)], { encoding: 'utf8' }).stdout.trim().split('\n')[0];
    if (child) pid = Number(child);
  }
  let capped = false;
  let last = status(pid);  // the last figures read, for a server already ended
  const watch = setInterval(() => {
    try {
      last = status(pid);
      if (last.rss > CAP_KIB) { capped = true; process.kill(pid, 'SIGKILL'); }
    } catch { /* gone */ }
  }, 100);
  return {
    port, proc, pid, stderr,
    get running() { return !exited; },
    get capped() { return capped; },
    status: () => { try { last = status(pid); } catch { /* ended: the last figures */ } return last; },
    fds: () => openFds(pid),
    async stop() {
      clearInterval(watch);
      if (!exited) { proc.kill('SIGTERM'); await new Promise((r) => { proc.once('exit', r); setTimeout(r, 3000); }); }
      if (!exited) proc.kill('SIGKILL');
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

const fetchStatic = (port) => getStatic(port);

// RSS 10 s after the last connection closed.
async function settled(srv) {
  await sleep(10000);
  return srv.running ? srv.status().rss : NaN;
}

function report(name, figure, target) {
  console.log(`${name}: ${figure} (target: ${target})`);
}

// Opens `count` raw connections in batches, each running `each(socket, i)` once connected.
async function connectAll(port, count, each, batch = 200) {
  const socks = [];
  for (let i = 0; i < count; i += batch) {
    const group = await Promise.all(Array.from({ length: Math.min(batch, count - i) }, (_, j) => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      s.once('connect', () => { each(s, i + j); resolve(s); });
      s.once('close', () => resolve(s));
    })));
    socks.push(...group);
  }
  return socks;
}

async function heads(count) {
  const name = `heads${count}`;
  const srv = await start();
  const start0 = srv.status().rss;
  const head = Buffer.concat([Buffer.from('GET / HTTP/1.1\r\nHost: x\r\n'), Buffer.alloc(MiB, 'a:\r\n'), Buffer.from('\r\n')]);
  const answers = new Map();
  let closed = 0;
  const done = new Promise((resolve) => {
    const deadline = setTimeout(resolve, 120000);
    connectAll(srv.port, count, (s, i) => {
      let first = '';
      s.on('data', (d) => { if (first.length < 12) first += d.toString('latin1'); });
      s.on('close', () => {
        answers.set(i, first.slice(9, 12));
        if (++closed === count) { clearTimeout(deadline); resolve(); }
      });
      s.end(head);  // the whole head at once, then no more
    }, count);
  });
  await done;
  const peak = srv.status().hwm;
  const tally = {};
  for (const code of answers.values()) tally[code || 'none'] = (tally[code || 'none'] ?? 0) + 1;
  const alive = srv.running && !srv.capped;
  const after = alive ? await settled(srv) : NaN;
  report(name, `alive ${alive}${srv.capped ? ' (killed at the RSS cap)' : ''}, ${closed}/${count} connections ended within 120 s, answers ${JSON.stringify(tally)}, peak RSS ${mb(peak)}, RSS start ${mb(start0)} -> 10 s after ${mb(after)}`,
    `alive, every connection 200 or 431, peak <= ${count >= 2000 ? '1 GiB' : '512 MiB'}, after within 50 MB of start`);
  await srv.stop();
}

async function unfinished() {
  const srv = await start();
  const start0 = srv.status().rss;
  const part = Buffer.concat([Buffer.from('GET / HTTP/1.1\r\nHost: x\r\n'), Buffer.alloc(MiB - 64, 'a:\r\n')]);
  const socks = await connectAll(srv.port, 300, (s) => s.write(part));
  let peak = 0;
  for (let t = 0; t < 20 && srv.running; t++) { await sleep(1000); peak = Math.max(peak, srv.status().hwm); }
  const latency = await fetchStatic(srv.port).then((ms) => `${ms.toFixed(1)} ms`, (e) => `failed (${e.message})`);
  for (const s of socks) s.destroy();
  const after = srv.running ? await settled(srv) : NaN;
  report('unfinished', `alive ${srv.running}, peak RSS ${mb(peak)}, new request after 20 s answered in ${latency}, RSS start ${mb(start0)} -> 10 s after ${mb(after)}`,
    'peak <= 1 GiB, a new request answered at once, after within 50 MB of start');
  await srv.stop();
}

async function ranges() {
  const srv = await start();
  const start0 = srv.status().rss;
  const req = Buffer.from(`GET /static/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=${Array(250000).fill('0-0').join(',')}\r\n\r\n`);
  const socks = await connectAll(srv.port, 50, (s) => { s.pause(); s.write(req); });
  let peak = 0;
  for (let t = 0; t < 10 && srv.running; t++) { await sleep(500); peak = Math.max(peak, srv.status().hwm); }
  for (const s of socks) s.destroy();
  const after = srv.running ? await settled(srv) : NaN;
  report('ranges', `alive ${srv.running}, peak RSS ${mb(peak)}, RSS start ${mb(start0)} -> 10 s after ${mb(after)}`,
    'peak <= 512 MiB, after within 50 MB of start');
  await srv.stop();
}

function openPage(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function relay(ws, payload, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const timer = setTimeout(() => reject(new Error('no reply in time')), timeoutMs);
    ws.once('message', () => { clearTimeout(timer); resolve(Number(process.hrtime.bigint() - t0) / 1e6); });
    ws.send(JSON.stringify(payload));
  });
}

async function stdout() {
  const backend = await startBackend();
  const srv = await start({ stdout: 'pipe', env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` } });
  let out = '';
  srv.proc.stdout.setEncoding('latin1');
  srv.proc.stdout.on('data', (d) => { out += d; });
  const page = await openPage(`ws://127.0.0.1:${srv.port}/ws`);
  await sleep(200);
  srv.proc.stdout.pause();
  // 100 requests to "/" each printing a header line of about 8 KiB.
  const filler = 'v'.repeat(8000);
  const printers = Array.from({ length: 100 }, (_, i) => new Promise((resolve) => {
    const s = net.connect(srv.port, '127.0.0.1', () => s.write(`GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ${i} ${filler} ${i}\r\nConnection: close\r\n\r\n`));
    s.on('error', () => resolve(false));
    s.on('data', () => {});
    s.on('close', () => resolve(true));
  }));
  await sleep(2000);
  const relayMs = await relay(page, { method: 'get', controller: 'json', data: '' }).then((ms) => `${ms.toFixed(1)} ms`, (e) => `failed (${e.message})`);
  const staticMs = await fetchStatic(srv.port).then((ms) => `${ms.toFixed(1)} ms`, (e) => `failed (${e.message})`);
  srv.proc.stdout.resume();
  await Promise.race([Promise.all(printers), sleep(15000)]);
  await sleep(500);
  const lines = out.split('\n').filter((l) => l.startsWith('!!! / Header: '));
  const whole = lines.filter((l) => { const m = /X-Filler:\[(\d+) (v+) (\d+)\]/.exec(l); return m && m[1] === m[3] && m[2] === filler; }).length;
  report('stdout', `while blocked: relay ${relayMs}, /static/ ${staticMs}; once read: ${whole}/100 header lines whole (${lines.length} printed)`,
    'relay and /static/ answered while blocked, every line whole once read');
  page.terminate();
  await srv.stop();
  backend.stop();
}

// A masked client frame.
function frame(opcode, payload) {
  const mask = crypto.randomBytes(4);
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len]) : Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 255]);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
  return Buffer.concat([head, mask, body]);
}

async function pingflood() {
  const backend = await startBackend();
  const srv = await start({ env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` } });
  const s = net.connect(srv.port, '127.0.0.1');
  s.on('error', () => {});
  await new Promise((r) => s.once('connect', r));
  s.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:${srv.port}\r\n\r\n`);
  await new Promise((r) => s.once('data', r));
  s.pause();  // nothing is read from here on: the pongs pile up
  const ping = frame(0x9, Buffer.alloc(125, 'p'));
  const pings = Buffer.concat(Array(1000).fill(ping));
  let sent = 0;
  const until = Date.now() + 8000;
  while (Date.now() < until && !s.destroyed) {
    if (!s.write(pings)) await Promise.race([new Promise((r) => s.once('drain', r)), sleep(200)]);
    sent += 1000;
  }
  s.write(frame(0x1, Buffer.from(JSON.stringify({ method: 'post', controller: 'flooded', data: '{"a":1}' }))));
  await sleep(4000);
  const got = (await backend.requests()).filter((r) => r.url === '/flooded').length;
  const line = srv.stderr.find((l) => /read failed|write failed/.test(l)) ?? '(none)';
  report('pingflood', `${sent} pings sent, backend received ${got} POST(s), connection's line: ${line.replace(/^\S+ \S+ /, '')}`,
    'backend receives nothing, the line is the read failure');
  s.destroy();
  await srv.stop();
  backend.stop();
}

// 10,000 pages from 127.0.0.9 whose packets are then dropped (a blackhole route in a network
// namespace of this run's own), as a laptop that sleeps: how long until the server's descriptors and memory are back.
async function halfopen() {
  const COUNT = Number(process.env.RELIABILITY_HALFOPEN ?? 10000);
  const WAIT = Number(process.env.RELIABILITY_HALFOPEN_SECONDS ?? 200);
  if (!process.env.RELIABILITY_IN_NETNS) {
    // Run this attack again inside a fresh network namespace, where dropping packets on its own
    // loopback touches nothing else.
    const r = spawnSync('unshare', ['-n', 'sh', '-c', `ip link set lo up && exec env RELIABILITY_IN_NETNS=1 "${process.execPath}" "${process.argv[1]}" "${bin}" halfopen`], { stdio: 'inherit' });
    if (r.status !== 0) report('halfopen', 'not measured: no network namespace here (unshare -n and ip are needed)', 'descriptors and memory back within 3 minutes');
    return;
  }
  const srv = await start();
  const start0 = { ...srv.status(), fds: srv.fds() };
  const pages = [];
  for (let i = 0; i < COUNT; i += 500) {
    pages.push(...await Promise.all(Array.from({ length: Math.min(500, COUNT - i) }, () => new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${srv.port}/ws`, { perMessageDeflate: false, localAddress: '127.0.0.9' });
      ws.on('error', () => resolve(ws));
      ws.once('open', () => resolve(ws));
    }))));
  }
  const held = { ...srv.status(), fds: srv.fds() };
  // From now on every packet to 127.0.0.9 is dropped (a blackhole route in this namespace): the
  // pages have vanished, the server's packets to them go nowhere and nothing comes back.
  const dropping = spawnSync('ip', ['route', 'add', 'blackhole', '127.0.0.9/32', 'table', 'local'], { stdio: 'inherit' }).status === 0;
  if (!dropping) {
    report('halfopen', 'not measured: no blackhole route here', 'descriptors and memory back within 3 minutes');
    await srv.stop();
    return;
  }
  const t0 = Date.now();
  let back = -1;
  while ((Date.now() - t0) / 1000 < WAIT) {
    await sleep(5000);
    if (srv.fds() <= start0.fds + 5) { back = (Date.now() - t0) / 1000; break; }
  }
  const end = { ...srv.status(), fds: srv.fds() };
  report('halfopen', `${pages.filter((w) => w.readyState === WebSocket.OPEN).length} pages; fds ${start0.fds} -> ${held.fds} held -> ${end.fds} after ${back >= 0 ? back.toFixed(0) + ' s' : `${WAIT} s (not back)`}; RSS ${mb(start0.rss)} -> ${mb(held.rss)} -> ${mb(end.rss)}`,
    'descriptors and memory back within 3 minutes');
  for (const ws of pages) ws.terminate();
  await srv.stop();
}

async function churn() {
  const PAGES = Number(process.env.RELIABILITY_CHURN_PAGES ?? 5000);
  const ROUNDS = Number(process.env.RELIABILITY_CHURN_ROUNDS ?? 10);
  const backend = await startBackend();
  const srv = await start({ env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` } });
  const message = JSON.stringify({ method: 'get', controller: 'json', data: 'd'.repeat(64 * 1024) });
  const start0 = srv.status().rss;
  const rounds = [];
  const t0 = Date.now();
  for (let round = 0; round < ROUNDS && srv.running; round++) {
    for (let i = 0; i < PAGES; i += 500) {
      await Promise.all(Array.from({ length: Math.min(500, PAGES - i) }, () => new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${srv.port}/ws`, { perMessageDeflate: false });
        const timer = setTimeout(() => { ws.terminate(); resolve(); }, 30000);
        ws.on('error', () => { clearTimeout(timer); resolve(); });
        ws.once('open', () => ws.send(message));
        ws.once('message', () => { ws.close(); });
        ws.once('close', () => { clearTimeout(timer); resolve(); });
      })));
    }
    rounds.push(srv.status().rss);
  }
  const seconds = (Date.now() - t0) / 1000;
  const end = await settled(srv);
  report('churn', `RSS start ${mb(start0)}, after each round ${rounds.map(mb).join(' ')}, 10 s after the last ${mb(end)} (end - start ${mb(end - start0)}), peak ${mb(srv.status().hwm)}, ${(PAGES * ROUNDS / seconds).toFixed(0)} pages/s`,
    'end within 20 MB of start');
  await srv.stop();
  backend.stop();
}

const table = {
  heads2000: () => heads(2000), heads200: () => heads(200), unfinished, ranges, stdout, pingflood, halfopen, churn,
};
for (const name of attacks) {
  if (!table[name]) { console.error(`unknown attack ${name}; known: ${Object.keys(table).join(' ')}`); process.exit(2); }
}
for (const name of attacks) {
  try {
    await table[name]();
  } catch (e) {
    report(name, `failed to run: ${e.message}`, '-');
  }
}
process.exit(0);
