// Attacks on the gateway's read path, each bounded in time and count, loopback only, each printing
// one line "attack: figure (target: ...)" with a bystander's latency measured meanwhile: a page
// relaying GETs to a real backend and a client fetching an 8 KiB static file on fresh connections,
// each request bounded by 5 s (a request past that counts as failed).
//
//   node bench/reliability/gateway.mjs WEBSERVER attack...
//     heads       5,000 connections each send only the 14-byte head of a frame announcing 30 MiB
//     unfinished  200 connections each send 30 MiB of a message and hold it: one frame, then
//                 (unfinished-fragments) 1 MiB fragments
//     fragments   50 pages send 1-byte continuation frames for 20 s; then 4 such pages for 10 s,
//                 and the resident size 60 s after they left
//     linerate    one page sends 4 MiB messages back to back for 15 s, reading its replies
//
// The attacking connections run in a child process, so that their sends do not delay the
// bystander's own measurements. Environment: GATEWAY_SERVER_CORES and GATEWAY_CLIENT_CORES (taskset
// lists for the server and the attacking process), GATEWAY_MEMORY_LIMIT_MB (the server is moved
// into a memory cgroup of that limit under this process's own, removed at the end; cgroup v1),
// RELIABILITY_RSS_CAP_MB (default 3072: a server whose RSS passes it is ended, so that a run never
// takes the machine down). Peak RSS is VmHWM of /proc/PID/status.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startRelayingGateway } from '../gateway/relaying.mjs';

const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const here = path.dirname(new URL(import.meta.url).pathname);

// ---------------------------------------------------------------------------------------------
// The attacking side (a child process): `node gateway.mjs --attack KIND PORT COUNT SECONDS`.
// Prints "ready" once its connections are in place (or have sent what they can), then holds them
// until it is ended, or ends by itself after SECONDS.

const upgrade = (port) => `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';

// A masked client frame head; with `key`, the mask key (4 bytes) the payload must be masked with,
// else 0 (the payload goes as it is).
function head(opcode, fin, length, key = Buffer.alloc(4)) {
  const b0 = (fin ? 0x80 : 0) | opcode;
  if (length <= 125) return Buffer.concat([Buffer.from([b0, 0x80 | length]), key]);
  if (length <= 65535) return Buffer.concat([Buffer.from([b0, 0x80 | 126, length >> 8, length & 255]), key]);
  const h = Buffer.alloc(10);
  h[0] = b0;
  h[1] = 0x80 | 127;
  h.writeBigUInt64BE(BigInt(length), 2);
  return Buffer.concat([h, key]);
}

function masked(payload, key) {
  const out = Buffer.from(payload);
  for (let i = 0; i < out.length; i++) out[i] ^= key[i & 3];
  return out;
}

// Opens a gateway connection on a raw socket; resolves once the 101 has come.
function openRaw(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const onData = (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n\r\n')) {
        s.off('data', onData);
        if (!got.startsWith('HTTP/1.1 101')) { s.destroy(); reject(new Error(got.slice(0, 30))); return; }
        s.on('data', () => {});  // replies and close frames are read and dropped
        resolve(s);
      }
    };
    s.on('data', onData);
    s.once('connect', () => s.write(upgrade(port)));
    s.once('error', reject);
  });
}

// Writes `total` bytes made by `piece(i)` as the socket drains; resolves with the bytes written when
// done or when the socket ends.
function pump(s, pieces) {
  return new Promise((resolve) => {
    let sent = 0;
    let i = 0;
    const go = () => {
      for (;;) {
        const p = pieces(i++);
        if (p === null || s.destroyed) { resolve(sent); return; }
        sent += p.length;
        if (!s.write(p)) { s.once('drain', go); return; }
      }
    };
    s.once('close', () => resolve(sent));
    go();
  });
}

async function attacker(kind, port, count, seconds) {
  const socks = [];
  const until = Date.now() + seconds * 1000;
  // The pages leave with a reset, as a page whose socket is closed with bytes still unsent: a FIN
  // queued behind bytes the server has not read would reach it only when its peer's kernel gives up.
  const stop = () => { for (const s of socks) s.resetAndDestroy(); process.exit(0); };
  setTimeout(stop, seconds * 1000 + 2000).unref();
  process.on('SIGTERM', stop);
  const openAll = async (n) => {
    for (let i = 0; i < n; i += 250) {
      const batch = await Promise.allSettled(Array.from({ length: Math.min(250, n - i) }, () => openRaw(port)));
      for (const b of batch) if (b.status === 'fulfilled') socks.push(b.value);
    }
  };
  if (kind === 'heads') {
    await openAll(count);
    for (const s of socks) s.write(head(0x1, true, 30 * MiB));
    console.log(`ready ${socks.length}`);
    return;
  }
  if (kind === 'unfinished' || kind === 'unfinished-fragments') {
    await openAll(count);
    const zeros = Buffer.alloc(MiB);
    const frames = kind === 'unfinished';
    let sent = 0;
    let last = -1;
    const sends = socks.map((s) => pump(s, (i) => {
      if (i >= 30) return null;
      const part = frames ? zeros : Buffer.concat([head(i === 0 ? 0x1 : 0x0, false, MiB), zeros]);
      // One frame announcing 31 MiB, of which 30 MiB are sent.
      return frames && i === 0 ? Buffer.concat([head(0x1, true, 31 * MiB), part]) : part;
    }).then((n) => { sent += n; }));
    // Ready once every connection has sent its 30 MiB or nothing has moved for 5 s.
    const progress = () => socks.reduce((a, s) => a + s.bytesWritten, 0);
    for (;;) {
      const done = await Promise.race([Promise.all(sends).then(() => true), sleep(5000).then(() => false)]);
      const now = progress();
      if (done || now === last) break;
      last = now;
    }
    console.log(`ready ${socks.length} ${(progress() / MiB).toFixed(0)}`);
    void sent;
    return;
  }
  if (kind === 'fragments') {
    // 1-byte continuation frames, 9,362 of them per 64 KiB write, behind a 1-byte first fragment;
    // a page closed by the server (its message past the read limit) comes back.
    const cont = Buffer.concat(Array.from({ length: 9362 }, () => Buffer.concat([head(0x0, false, 1), Buffer.from('x')])));
    const first = Buffer.concat([head(0x1, false, 1), Buffer.from('x')]);
    let reopened = 0;
    const page = async () => {
      while (Date.now() < until) {
        let s;
        try { s = await openRaw(port); } catch { await sleep(100); continue; }
        socks.push(s);
        await pump(s, (i) => (Date.now() >= until ? null : i === 0 ? first : cont));
        if (Date.now() < until) reopened++;
      }
    };
    console.log('ready');
    setTimeout(() => { console.log(`reopened ${reopened}`); stop(); }, seconds * 1000);
    await Promise.all(Array.from({ length: count }, page));
  }
  if (kind === 'linerate') {
    await openAll(count);
    // A real mask key: the server unmasks every byte, as it does for a browser.
    const key = Buffer.from([0x37, 0xfa, 0x21, 0x3d]);
    const message = Buffer.concat([head(0x1, true, 4 * MiB, key), masked(Buffer.alloc(4 * MiB, 0x78), key)]);
    console.log('ready');
    const sent = await Promise.all(socks.map((s) => pump(s, () => (Date.now() >= until ? null : message))));
    console.log(`sent ${(sent.reduce((a, b) => a + b, 0) / MiB).toFixed(0)}`);
    stop();
  }
}

// ---------------------------------------------------------------------------------------------
// The measuring side.

const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');

function vm(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const f = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(s)[1]) / 1024;
    return { rss: f('VmRSS'), hwm: f('VmHWM') };
  } catch { return null; }
}

function quantiles(lat, failed) {
  lat.sort((a, b) => a - b);
  const q = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  return { n: lat.length, failed, p50: q(0.5), p99: q(0.99), max: lat[lat.length - 1] ?? NaN };
}
const fmt = (r) => `n ${r.n}, failed ${r.failed}, p50 ${r.p50.toFixed(1)} ms, p99 ${r.p99.toFixed(1)} ms, max ${r.max.toFixed(1)} ms`;

const withTimeout = (p, ms) => Promise.race([p, sleep(ms).then(() => { throw new Error('timeout'); })]);

async function files(url, until) {
  const lat = [];
  let failed = 0;
  while (Date.now() < until) {
    const t0 = process.hrtime.bigint();
    try {
      const res = await withTimeout(fetch(url, { headers: { Connection: 'close' } }).then(async (r) => { await r.arrayBuffer(); return r; }), 5000);
      if (res.status === 200) lat.push(Number(process.hrtime.bigint() - t0) / 1e6); else failed++;
    } catch { failed++; }
    await sleep(10);
  }
  return quantiles(lat, failed);
}

async function relays(url, until) {
  const lat = [];
  let failed = 0;
  let ws = null;
  while (Date.now() < until) {
    try {
      if (!ws) {
        ws = new WebSocket(url, { perMessageDeflate: false });
        await withTimeout(new Promise((r, j) => { ws.once('open', r); ws.once('error', j); }), 5000);
      }
      const t0 = process.hrtime.bigint();
      const reply = await withTimeout(new Promise((r) => { ws.once('message', (d) => r(d.toString())); ws.send('{"method":"get","controller":"json"}'); }), 5000);
      if (reply.includes('"ok":true')) lat.push(Number(process.hrtime.bigint() - t0) / 1e6); else failed++;
    } catch {
      failed++;
      if (ws) ws.terminate();
      ws = null;
    }
    await sleep(10);
  }
  if (ws) ws.terminate();
  return quantiles(lat, failed);
}

async function bystander(gw, seconds) {
  const until = Date.now() + seconds * 1000;
  const [f, r] = await Promise.all([files(gw.fileUrl, until), relays(gw.url, until)]);
  return `file ${fmt(f)}; relay ${fmt(r)}`;
}

// A memory cgroup (v1) of `limitMb` under this process's own, and a wrapper that starts the server
// inside it (so that the server sees its limit from the start).
function cgroupFor(binary, limitMb) {
  if (!limitMb) return { binary, dir: null };
  const own = fs.readFileSync('/proc/self/cgroup', 'utf8').split('\n').find((l) => /:memory:/.test(l));
  if (!own) throw new Error('no memory cgroup (v1) for this process');
  const dir = path.join('/sys/fs/cgroup/memory', own.split(':')[2], `gateway-bench-${process.pid}`);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'memory.limit_in_bytes'), String(limitMb * MiB));
  const wrapper = path.join(os.tmpdir(), `gateway-bench-${process.pid}.sh`);
  fs.writeFileSync(wrapper, `#!/bin/sh\necho $$ > ${dir}/cgroup.procs\nexec ${binary} "$@"\n`, { mode: 0o755 });
  return { binary: wrapper, dir };
}

async function run(binary, kind) {
  const cg = cgroupFor(binary, Number(process.env.GATEWAY_MEMORY_LIMIT_MB ?? 0));
  const gw = await startRelayingGateway(cg.binary, 'gateway-attack-');
  const pid = gw.server.pid;
  if (process.env.GATEWAY_SERVER_CORES) execFileSync('taskset', ['-a', '-p', '-c', process.env.GATEWAY_SERVER_CORES, String(pid)], { stdio: 'ignore' });
  const capMb = Number(process.env.RELIABILITY_RSS_CAP_MB ?? 3072);
  let alive = true;
  gw.server.once('exit', () => { alive = false; });
  let capped = false;
  const watch = setInterval(() => { const v = vm(pid); if (v && v.rss > capMb) { capped = true; try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } } }, 100);
  const start = vm(pid).rss;
  const attack = (k, count, seconds) => {
    const cores = process.env.GATEWAY_CLIENT_CORES;
    const argv = [process.execPath, new URL(import.meta.url).pathname, '--attack', k, new URL(gw.url).port, String(count), String(seconds)];
    const child = spawn(cores ? 'taskset' : argv[0], cores ? ['-c', cores, ...argv] : argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    let wake = null;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => { lines.push(...d.split('\n').filter(Boolean)); if (wake) wake(); });
    const ended = new Promise((r) => child.once('exit', r));
    return {
      async line(prefix) {
        for (;;) {
          const l = lines.find((x) => x.startsWith(prefix));
          if (l) return l;
          const stop = await Promise.race([new Promise((r) => { wake = () => r(false); }), ended.then(() => true)]);
          if (stop) return lines.find((x) => x.startsWith(prefix)) ?? '';
        }
      },
      async stop() { child.kill('SIGTERM'); await ended; },
      ended,
    };
  };
  const status = (v = vm(pid)) => (alive && v ? `alive, peak RSS ${v.hwm.toFixed(0)} MB` : capped ? `ENDED past the ${capMb} MB RSS cap` : 'ENDED');
  try {
    if (kind === 'heads') {
      const a = attack('heads', 5000, 120);
      const ready = await a.line('ready');
      const by = await bystander(gw, 10);
      console.log(`heads: ${ready.split(' ')[1]} connections holding a 14-byte head announcing 30 MiB: ${status()}, RSS start ${start.toFixed(0)} MB; bystander ${by} (target: alive, peak RSS <= 1 GiB)`);
      await a.stop();
    } else if (kind === 'unfinished' || kind === 'unfinished-fragments') {
      const a = attack(kind, 200, 180);
      const ready = (await a.line('ready')).split(' ');
      const by = await bystander(gw, 10);
      console.log(`${kind}: ${ready[1]} connections, ${ready[2]} MiB taken by the server in all, of 30 MiB each offered (${kind === 'unfinished' ? 'one frame' : '1 MiB fragments'}): ${status()}; bystander ${by} (target: alive, peak <= 1.5 GiB)`);
      await a.stop();
    } else if (kind === 'fragments') {
      const a = attack('fragments', 50, 20);
      await a.line('ready');
      const by = await bystander(gw, 20);
      const reopened = (await a.line('reopened')).split(' ')[1];
      await a.ended;
      const during = status();
      const b = attack('fragments', 4, 10);
      await b.line('reopened');
      await b.ended;
      const left = vm(pid);
      await sleep(60000);
      const after = vm(pid);
      console.log(`fragments: 50 pages of 1-byte continuation frames for 20 s (${reopened} closed at the read limit and reopened): ${during}; bystander ${by}; 4 pages for 10 s: RSS ${left?.rss.toFixed(0)} MB as they left, ${after?.rss.toFixed(0)} MB 60 s after (start ${start.toFixed(0)} MB) (target: bystander p99 <= 100 ms, none failed; <= 60 MB 60 s after)`);
    } else if (kind === 'linerate') {
      const pages = Number(process.env.GATEWAY_LINERATE_PAGES ?? 1);
      const a = attack('linerate', pages, 15);
      await a.line('ready');
      const by = await bystander(gw, 15);
      const sent = (await a.line('sent')).split(' ')[1];
      console.log(`linerate: ${pages} page(s) sending 4 MiB messages back to back for 15 s (${sent} MiB sent): ${status()}; bystander ${by} (target: file and relay p99 <= 50 ms, none failed)`);
    } else {
      throw new Error(`unknown attack ${kind}`);
    }
  } finally {
    clearInterval(watch);
    await gw.stop();
    if (cg.dir) {
      await sleep(500);
      try { fs.rmdirSync(cg.dir); } catch { /* still busy */ }
      fs.rmSync(cg.binary, { force: true });
    }
  }
}

if (process.argv[2] === '--attack') {
  const [kind, port, count, seconds] = process.argv.slice(3);
  await attacker(kind, Number(port), Number(count), Number(seconds));
} else {
  const [binary, ...kinds] = process.argv.slice(2);
  if (!binary || kinds.length === 0) {
    console.error('usage: node bench/reliability/gateway.mjs WEBSERVER heads|unfinished|unfinished-fragments|fragments|linerate...');
    process.exit(2);
  }
  for (const k of kinds) await run(path.resolve(binary), k);
}
void here;
