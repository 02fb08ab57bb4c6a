// Concurrent log requests: PAGES gateway connections ask for the daemon log at the same moment on a
// generated log of MEGABYTES (about 60 % of its lines the daemon's), while a bystander page keeps
// asking for an empty reply and fetching a small file. Prints the reply size, the server's peak
// resident set against one reply, and the bystander's latencies during the log replies.
//
//   node bench/log/concurrent.mjs BUILD_DIR [MEGABYTES] [PAGES]
//
// The server is BUILD_DIR/webserver-testlog (it reads BUILD_DIR/testlog/messages). The pages read
// their replies as raw frames and keep only a running hash, so the client side holds no reply.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

// The bystander runs on a thread of its own, so that the pages' reading does not delay its clock.
if (!isMainThread) {
  const { port } = workerData;
  const page = await connect(port);
  const lat = { ws: [], http: [] };
  let stop = false;
  parentPort.once('message', () => { stop = true; });
  while (!stop) {
    let t = performance.now();
    await page.send('{"method":"get","controller":""}');
    lat.ws.push(performance.now() - t);
    t = performance.now();
    const r = await fetch(`http://127.0.0.1:${port}/static/app.js`);
    await r.arrayBuffer();
    lat.http.push(performance.now() - t);
    await new Promise((r) => setImmediate(r));
  }
  page.close();
  parentPort.postMessage(lat);
  await new Promise(() => {}); // the main thread ends this thread
}

const [build, mbArg, pagesArg] = process.argv.slice(2);
if (!build) {
  console.error('usage: node bench/log/concurrent.mjs BUILD_DIR [MEGABYTES] [PAGES]');
  process.exit(2);
}
const MB = Number(mbArg ?? 200);
const PAGES = Number(pagesArg ?? 20);
const logFile = path.join(build, 'testlog', 'messages');

function generateLog() {
  fs.mkdirSync(path.dirname(logFile), { recursive: true });
  const fd = fs.openSync(logFile, 'w');
  const target = MB * 1024 * 1024;
  let written = 0;
  let n = 0;
  while (written < target) {
    let chunk = '';
    for (let i = 0; i < 5000; i++, n++) {
      const sec = String(n % 60).padStart(2, '0');
      if (n % 5 < 3) chunk += `Dec 14 09:27:${sec} localhost tolmad[1234]: worker ${n % 97} finished job ${n} in ${n % 1000} ms <ok>\n`;
      else chunk += `Dec 14 09:27:${sec} localhost systemd[1]: Started session ${n} of user someone with a longer text.\n`;
    }
    written += fs.writeSync(fd, chunk);
  }
  fs.closeSync(fd);
  return written;
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function status(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) * 1024 : 0;
}

// A raw gateway connection: the upgrade, then masked text frames out and whole messages in, each
// message either collected (small) or only hashed and counted.
function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('error', reject);
    s.on('connect', () => {
      s.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    });
    let head = Buffer.alloc(0);
    let upgraded = false;
    let pending = Buffer.alloc(0);
    let msg = null; // { need, got, hash, first }
    const waiters = [];
    const conn = {
      send(text) {
        const payload = Buffer.from(text);
        const mask = crypto.randomBytes(4);
        const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
        s.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]));
        return new Promise((res) => waiters.push(res));
      },
      close: () => s.destroy(),
    };
    const feed = (data) => {
      pending = pending.length ? Buffer.concat([pending, data]) : data;
      for (;;) {
        if (!msg) {
          if (pending.length < 2) return;
          let len = pending[1] & 0x7f;
          let off = 2;
          if (len === 126) { if (pending.length < 4) return; len = pending.readUInt16BE(2); off = 4; }
          else if (len === 127) { if (pending.length < 10) return; len = Number(pending.readBigUInt64BE(2)); off = 10; }
          msg = { need: len, got: 0, hash: crypto.createHash('sha1'), first: '' };
          pending = pending.subarray(off);
        }
        const take = Math.min(msg.need - msg.got, pending.length);
        const part = pending.subarray(0, take);
        if (msg.first.length < 64) msg.first += part.subarray(0, 64).toString('latin1');
        msg.hash.update(part);
        msg.got += take;
        pending = pending.subarray(take);
        if (msg.got < msg.need) return;
        const done = { bytes: msg.need, hash: msg.hash.digest('hex'), first: msg.first, at: performance.now() };
        msg = null;
        waiters.shift()?.(done);
      }
    };
    s.on('data', (data) => {
      if (upgraded) return feed(data);
      head = Buffer.concat([head, data]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      if (!head.subarray(0, 12).toString().includes('101')) return reject(new Error(head.toString()));
      upgraded = true;
      resolve(conn);
      if (head.length > end + 4) feed(head.subarray(end + 4));
    });
  });
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : NaN;
}

const logBytes = generateLog();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'logbench-'));
fs.mkdirSync(path.join(work, 'www', 'static'), { recursive: true });
fs.writeFileSync(path.join(work, 'www', 'index.html'), '<!doctype html><title>entry</title>\n');
fs.writeFileSync(path.join(work, 'www', 'static', 'app.js'), 'app();\n'.repeat(100));
const port = await freePort();
const srv = spawn(path.join(build, 'webserver-testlog'), [], {
  env: { PATH: '/nonexistent', HOME: work, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: path.join(work, 'www') },
  stdio: 'ignore',
});
try {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((r) => { const c = net.connect(port, '127.0.0.1', () => { c.destroy(); r(true); }); c.on('error', () => r(false)); });
    if (ok) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  // The file into the page cache, as it would be on a desktop that writes it.
  fs.readFileSync(logFile).length;

  const pages = await Promise.all(Array.from({ length: PAGES }, () => connect(port)));
  const rssBefore = status(srv.pid, 'VmRSS');
  const bystander = new Worker(new URL(import.meta.url), { workerData: { port } });
  const latencies = new Promise((resolve) => bystander.once('message', resolve));
  await new Promise((r) => setTimeout(r, 300)); // the bystander's first round trips, before the load

  let peakSeen = 0;
  const sampler = setInterval(() => { peakSeen = Math.max(peakSeen, status(srv.pid, 'VmRSS')); }, 20);
  const t0 = performance.now();
  const replies = await Promise.all(pages.map((p) => p.send('{"method":"get","controller":"GET_VQ_LOG"}')));
  const t1 = performance.now();
  clearInterval(sampler);
  bystander.postMessage('stop');
  const lat = await latencies;
  await bystander.terminate();
  const peak = status(srv.pid, 'VmHWM');

  const reply = replies[0];
  const same = replies.every((r) => r.hash === reply.hash && r.bytes === reply.bytes);
  const ok = reply.first.startsWith('{"controller":"GET_VQ_LOG","data":[{');
  const mib = (b) => (b / 1048576).toFixed(1);
  const fmt = (a) => {
    const s = [...a].sort((x, y) => x - y);
    return `n=${s.length} p50 ${percentile(s, 50).toFixed(1)} ms, p99 ${percentile(s, 99).toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms`;
  };
  console.log(`log ${mib(logBytes)} MiB; ${PAGES} pages at once; reply ${mib(reply.bytes)} MiB each, all the same: ${same && ok}`);
  console.log(`all ${PAGES} replies received in ${((t1 - t0) / 1000).toFixed(2)} s`);
  console.log(`server RSS before ${mib(rssBefore)} MiB, peak ${mib(peak)} MiB (sampled ${mib(peakSeen)} MiB) = ${(peak / reply.bytes).toFixed(2)}x one reply (target < 2x): ${peak < 2 * reply.bytes ? 'ok' : 'MISSED'}`);
  console.log(`bystander empty gateway replies: ${fmt(lat.ws)}`);
  console.log(`bystander small file fetches:    ${fmt(lat.http)}`);
  pages.forEach((p) => p.close());
  if (!same || !ok) process.exitCode = 1;
} finally {
  srv.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(logFile, { force: true });
}
