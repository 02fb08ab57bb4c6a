// What peers can make the server hold, against the process memory budget: each attack runs the
// server inside a memory control group (cgroup v1, BUDGET_LIMIT_MB, default 4096), so that the
// budget is chosen from that limit as in service, and prints its figure on one line
// "attack: peak RSS ..., alive ..., bystander file ... ms, relay ... ms (target: ...)". Peak RSS is
// VmHWM of /proc/PID/status. Loopback only, each attack bounded in time and count.
//
// Usage: node bench/reliability/budget.mjs BUILD_DIR attack...
//   log       20 pages ask GET_VQ_LOG of a 200 MB log one after another, none reads its reply
//   loglt     10 such pages, the log's daemon lines full of '<'
//   relay8    800 pages ask an 8 MiB relayed reply at once, none reads it
//   lt250     one page asks a reply whose backend string is 250 MiB of '<'
//   heads18k  18,000 connections each holding a 16 KiB unfinished head, then a new client
// The server reads BUILD_DIR/testlog/messages (the webserver-testlog variant); the log attacks
// write it (200 MB) and remove it afterwards. BUDGET_CORES (default "12 13 14"): the server's core,
// the backend's and the clients'.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { getStatic } from './static-get.mjs';

const MiB = 1024 * 1024;
// The server runs with a PATH of its own: taskset is found here, once.
const TASKSET = ['/usr/bin/taskset', '/bin/taskset'].find((p) => fs.existsSync(p)) ?? 'taskset';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (ms) => (Number.isNaN(ms) ? 'failed' : `${ms.toFixed(1)} ms`);

// The backend peer, run as its own process: /big8 an 8 MiB reply, /lt250 a string of 250 MiB of
// '<', /small a small one.
if (process.argv[2] === '--backend') {
  const big8 = Buffer.concat([Buffer.from('{"a":"'), Buffer.alloc(8 * MiB - 8, 'x'), Buffer.from('"}')]);
  let lt250 = null;
  const server = http.createServer((req, res) => {
    let body = Buffer.from('{"ok":true}');
    if (req.url === '/big8') body = big8;
    if (req.url === '/lt250') {
      lt250 ??= Buffer.concat([Buffer.from('{"a":"'), Buffer.alloc(250 * MiB, '<'), Buffer.from('"}')]);
      body = lt250;
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  });
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
} else {
  await main();
}

async function main() {
  const build = path.resolve(process.argv[2] ?? '');
  const attacks = process.argv.slice(3);
  const bin = path.join(build, 'webserver-testlog');
  const logPath = path.join(build, 'testlog/messages');
  const limitMb = Number(process.env.BUDGET_LIMIT_MB ?? 4096);
  const [serverCore, backendCore, clientCore] = (process.env.BUDGET_CORES ?? '12 13 14').split(/\s+/);
  try { spawnSyncTaskset(clientCore); } catch { /* not pinned */ }

  const cgroupBase = (() => {
    const line = fs.readFileSync('/proc/self/cgroup', 'utf8').split('\n').find((l) => /^\d+:memory:/.test(l));
    return line ? path.join('/sys/fs/cgroup/memory', line.split(':')[2]) : null;
  })();

  const backend = await startBackend(backendCore);
  const table = { log, loglt, relay8, lt250, heads18k };
  try {
    for (const a of attacks) {
      if (!table[a]) { console.log(`${a}: unknown attack`); continue; }
      await table[a]().catch((e) => console.log(`${a}: failed: ${e.message}`));
    }
  } finally {
    backend.proc.kill('SIGKILL');
  }

  function spawnSyncTaskset(core) {
    // Pins this process (the clients) to its core.
    const r = spawn(TASKSET, ['-pc', core, String(process.pid)], { stdio: 'ignore' });
    r.on('error', () => {});
  }

  async function startBackend(core) {
    const proc = spawn(TASKSET, ['-c', core, process.execPath, new URL(import.meta.url).pathname, '--backend'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const port = await new Promise((resolve, reject) => {
      let text = '';
      proc.stdout.on('data', (d) => { text += d; const nl = text.indexOf('\n'); if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)).port); });
      proc.once('exit', () => reject(new Error('backend ended')));
    });
    return { proc, port };
  }

  function freePort() {
    return new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    });
  }

  // The server inside a fresh memory group of `limitMb`, made before it starts, so that the budget
  // it chooses at start follows the limit.
  async function startServer() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'budget-'));
    fs.mkdirSync(path.join(root, 'static'));
    fs.writeFileSync(path.join(root, 'index.html'), 'entry');
    fs.writeFileSync(path.join(root, 'static/x.css'), 'body{color:red}\n');
    const port = await freePort();
    let group = null;
    if (cgroupBase) {
      group = path.join(cgroupBase, `budget-${process.pid}-${crypto.randomBytes(3).toString('hex')}`);
      fs.mkdirSync(group);
      fs.writeFileSync(path.join(group, 'memory.limit_in_bytes'), String(limitMb * MiB));
    }
    const env = {
      PATH: '/nonexistent', HOME: root, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: root,
      VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}`,
    };
    const enter = group ? `echo $$ > '${group}/cgroup.procs' && ` : '';
    const proc = spawn(TASKSET, ['-c', serverCore, '/bin/sh', '-c', `${enter}exec "$0"`, bin],
      { env, stdio: ['ignore', 'ignore', 'ignore'] });
    let exited = false;
    proc.on('exit', () => { exited = true; });
    for (let i = 0; i < 400 && !(await getStatic(port).then(() => true, () => false)); i++) await sleep(25);
    const pid = proc.pid;  // sh exec's the server: same process
    let hwm = 0;
    const read = () => {
      try {
        const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
        hwm = Math.max(hwm, Number(/VmHWM:\s+(\d+)/.exec(s)[1]));
        return Number(/VmRSS:\s+(\d+)/.exec(s)[1]);
      } catch { return NaN; }
    };
    const watch = setInterval(read, 100);
    return {
      port, pid,
      get alive() { return !exited; },
      peakMb: () => { read(); return hwm / 1024; },
      rssMb: () => read() / 1024,
      async stop() {
        clearInterval(watch);
        if (!exited) { proc.kill('SIGKILL'); await new Promise((r) => { proc.once('exit', r); setTimeout(r, 3000); }); }
        if (group) { for (let i = 0; i < 50; i++) { try { fs.rmdirSync(group); break; } catch { await sleep(100); } } }
        fs.rmSync(root, { recursive: true, force: true });
      },
    };
  }

  // A WebSocket page on a raw socket: sends one request and, with `read` false, reads nothing of
  // the reply beyond its first bytes (`started` resolves when they come).
  function page(port, request, { read = false } = {}) {
    const p = { got: 0 };
    p.sock = net.connect(port, '127.0.0.1');
    p.sock.on('error', () => {});
    let head = '';
    p.started = new Promise((resolve) => {
      p.sock.once('connect', () => p.sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'));
      const onData = (d) => {
        if (head !== null) {
          head += d.toString('latin1');
          const end = head.indexOf('\r\n\r\n');
          if (end < 0) return;
          const rest = Buffer.from(head.slice(end + 4), 'latin1');
          head = null;
          p.sock.write(maskedText(JSON.stringify(request)));
          if (rest.length) return onData(rest);
          return;
        }
        // A frame of 64 KiB or more says so in its second byte: a whole reply, not the error record.
        if (p.got === 0) p.large = (d[1] & 0x7f) === 127;
        p.got += d.length;
        if (!read) { p.sock.pause(); resolve(); }
      };
      p.sock.on('data', onData);
      p.sock.on('close', resolve);
    });
    return p;
  }

  function maskedText(text) {
    const payload = Buffer.from(text);
    const n = payload.length;
    const len = n <= 125 ? Buffer.from([0x80 | n]) : Buffer.from([0x80 | 126, n >> 8, n & 0xff]);
    const key = crypto.randomBytes(4);
    return Buffer.concat([Buffer.from([0x81]), len, key, Buffer.from(payload.map((c, i) => c ^ key[i & 3]))]);
  }

  // One relayed request on a page that reads: the time to its whole reply (a text frame).
  function relayOnce(port, timeoutMs = 10000) {
    return new Promise((resolve) => {
      const t0 = process.hrtime.bigint();
      const s = net.connect(port, '127.0.0.1');
      let buf = Buffer.alloc(0);
      let upgraded = false;
      const timer = setTimeout(() => { s.destroy(); resolve(NaN); }, timeoutMs);
      s.on('error', () => { clearTimeout(timer); resolve(NaN); });
      s.on('connect', () => s.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'));
      s.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        if (!upgraded) {
          const end = buf.indexOf('\r\n\r\n');
          if (end < 0) return;
          upgraded = true;
          buf = buf.subarray(end + 4);
          s.write(maskedText(JSON.stringify({ controller: 'small', method: 'get', data: '' })));
        }
        if (buf.length >= 2 && buf.length >= 2 + (buf[1] & 0x7f) && (buf[1] & 0x7f) < 126) {
          clearTimeout(timer);
          s.destroy();
          resolve(Number(process.hrtime.bigint() - t0) / 1e6);
        }
      });
    });
  }

  async function bystander(port) {
    const file = await getStatic(port, { timeoutMs: 10000 }).catch(() => NaN);
    const relay = await relayOnce(port);
    return `bystander file ${fmt(file)}, relay ${fmt(relay)}`;
  }

  function writeLog(lt) {
    // About 200 MB of daemon lines, in 8 MiB pieces.
    const fd = fs.openSync(logPath, 'w');
    const text = lt ? '<'.repeat(60) : 'message text of a daemon line, as the control daemon writes them...';
    const line = (i) => `Dec 14 09:27:01 localhost tolmad[1234]: ${text} ${i}\n`;
    let written = 0, i = 0;
    while (written < 200e6) {
      let chunk = '';
      while (chunk.length < 8 * MiB) chunk += line(i++);
      fs.writeSync(fd, chunk);
      written += chunk.length;
    }
    fs.closeSync(fd);
    // Older than the file times' step, so that the reply may be shared.
    return sleep(200);
  }

  async function logPages(name, count, lt, target) {
    fs.mkdirSync(path.dirname(logPath), { recursive: true });
    await writeLog(lt);
    const srv = await startServer();
    const pages = [];
    const t0 = Date.now();
    for (let i = 0; i < count && srv.alive; i++) {
      const p = page(srv.port, { controller: 'GET_VQ_LOG', method: 'get', data: '' });
      pages.push(p);
      await Promise.race([p.started, sleep(60000)]);
    }
    const by = srv.alive ? await bystander(srv.port) : 'bystander not asked';
    console.log(`${name}: peak RSS ${srv.peakMb().toFixed(0)} MB, ${pages.filter((p) => p.got > 0).length}/${count} ` +
      `replies begun in ${((Date.now() - t0) / 1000).toFixed(1)} s, alive ${srv.alive}, ${by} (target: alive, peak ≤ ${target})`);
    for (const p of pages) p.sock.destroy();
    await srv.stop();
    fs.rmSync(logPath, { force: true });
  }

  async function log() { await logPages('log', 20, false, '1.5 GiB'); }
  async function loglt() { await logPages('loglt', 10, true, '2 GiB'); }

  async function relay8() {
    const srv = await startServer();
    const pages = [];
    for (let i = 0; i < 800 && srv.alive; i += 50) {
      const group = Array.from({ length: 50 }, () => page(srv.port, { controller: 'big8', method: 'get', data: '' }));
      pages.push(...group);
      await Promise.race([Promise.all(group.map((p) => p.started)), sleep(20000)]);
    }
    await sleep(1000);
    const by = srv.alive ? await bystander(srv.port) : 'bystander not asked';
    console.log(`relay8: peak RSS ${srv.peakMb().toFixed(0)} MB, ${pages.filter((p) => p.got > 0).length}/800 answered ` +
      `(${pages.filter((p) => p.large).length} with the 8 MiB reply, the others the error record), ` +
      `alive ${srv.alive}, ${by} (target: alive, peak ≤ 1.5 GiB)`);
    for (const p of pages) p.sock.destroy();
    await srv.stop();
  }

  async function lt250() {
    const srv = await startServer();
    const p = page(srv.port, { controller: 'lt250', method: 'get', data: '' }, { read: true });
    // The reply: the error record (a small frame) when the written form is past its bound.
    for (let i = 0; i < 600 && p.got === 0 && srv.alive; i++) await sleep(100);
    // Then the whole of it (a frame of the error record, or of a reply as large as it was written).
    for (let last = -1, i = 0; i < 600 && p.got !== last; i++) { last = p.got; await sleep(200); }
    const by = srv.alive ? await bystander(srv.port) : 'bystander not asked';
    console.log(`lt250: peak RSS ${srv.peakMb().toFixed(0)} MB, reply ${p.got} bytes, alive ${srv.alive}, ${by} ` +
      '(target: peak ≤ 1 GiB)');
    p.sock.destroy();
    await srv.stop();
  }

  async function heads18k() {
    const srv = await startServer();
    const head = `GET /static/x.css HTTP/1.1\r\nHost: x\r\nX-Hold: ${'h'.repeat(16 * 1024 - 60)}`;
    const socks = [];
    let refused = 0;
    for (let i = 0; i < 18000 && srv.alive; i += 500) {
      const group = await Promise.all(Array.from({ length: Math.min(500, 18000 - i) }, () => new Promise((resolve) => {
        const s = net.connect(srv.port, '127.0.0.1');
        s.on('error', () => resolve(s));
        s.on('data', (d) => { if (d.toString('latin1').startsWith('HTTP/1.1 431')) refused++; });
        s.once('connect', () => { s.write(head); resolve(s); });
      })));
      socks.push(...group);
    }
    await sleep(2000);
    const rss = srv.rssMb();
    const by = srv.alive ? await bystander(srv.port) : 'bystander not asked';
    console.log(`heads18k: peak RSS ${srv.peakMb().toFixed(0)} MB, RSS held ${rss.toFixed(0)} MB, ${refused} refused 431, ` +
      `alive ${srv.alive}, ${by} (target: alive, a new client served, memory bounded)`);
    for (const s of socks) s.destroy();
    await srv.stop();
  }
}
