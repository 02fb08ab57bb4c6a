// The peers of the gateway's differential check (compare.mjs): a real backend written with Node's http,
// and a page on a raw socket that records every frame it receives.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServer, freePort } from '../../tests/e2e/lib/server.mjs';
import { frame, upgradeRequest } from '../../tests/e2e/gateway-client.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const MiB = 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// The backend: a route table of path -> (req, body) => {status, body, delay, type, raw} | text.
// Every request it receives is recorded (method, path, headers but Host, body).

async function startBackend(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const headers = { ...req.headers };
      delete headers.host;
      requests.push({ method: req.method, url: req.url, headers, body: summary(body) });
      const route = routes[req.url] ?? routes['*'];
      let out = route ? route(req, body.toString('utf8')) : JSON.stringify({ method: req.method, path: req.url, body: body.toString('utf8') });
      if (typeof out === 'string' || Buffer.isBuffer(out)) out = { body: out };
      const answer = () => {
        if (out.destroy) { req.socket.destroy(); return; }
        if (out.raw) { out.raw(res, req.socket); return; }
        res.writeHead(out.status ?? 200, { 'Content-Type': out.type ?? 'application/json' });
        res.end(out.body);
      };
      if (out.delay) setTimeout(answer, out.delay);
      else answer();
    });
  });
  server.keepAliveTimeout = 60000;
  let connections = 0;
  server.on('connection', () => { connections++; });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    get connections() { return connections; },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// ---------------------------------------------------------------------------------------------
// The page: a raw socket that sends the upgrade and frames as the scenario says, and records every
// frame the server sends, the end of the connection and the scenario's marks, in arrival order.

function summary(buf) {
  const text = buf.toString('utf8');
  if (buf.length <= 600 && Buffer.from(text, 'utf8').equals(buf)) return JSON.stringify(text);
  const hash = crypto.createHash('sha256').update(buf).digest('hex').slice(0, 16);
  return `${buf.length} bytes sha256:${hash} begins ${JSON.stringify(buf.subarray(0, 80).toString('latin1'))}`;
}

const OPCODES = { 0: 'cont', 1: 'text', 2: 'binary', 8: 'close', 9: 'ping', 10: 'pong' };

function describeFrame(f) {
  const name = OPCODES[f.opcode] ?? `op${f.opcode}`;
  const flags = `${f.fin ? '' : ' !fin'}${f.rsv ? ` rsv=${f.rsv}` : ''}${f.masked ? ' masked' : ''}`;
  if (f.opcode === 8) {
    if (f.payload.length < 2) return `close${flags} (no code) ${summary(f.payload)}`;
    return `close${flags} ${f.payload.readUInt16BE(0)} ${summary(f.payload.subarray(2))}`;
  }
  return `${name}${flags} ${summary(f.payload)}`;
}

class Page {
  constructor(port, host) {
    this.port = port;
    this.host = host;
    this.events = [];
    this.frames = 0;
    this.ended = false;
    this.buf = Buffer.alloc(0);
    this.head = null;
    this.waiters = [];
  }
  async open({ request, extra } = {}) {
    const s = net.connect(this.port, '127.0.0.1');
    this.socket = s;
    s.setNoDelay(true);
    await new Promise((resolve, reject) => { s.once('connect', resolve); s.once('error', reject); });
    s.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.parse(); this.wake(); });
    s.on('end', () => this.finish('server ended the connection'));
    s.on('close', () => this.finish('connection closed'));
    s.on('error', (e) => this.finish(`socket error ${e.code ?? e.message}`));
    const text = request ?? upgradeRequest(this.host);
    s.write(extra ? Buffer.concat([Buffer.from(text), extra]) : text);
    await this.until(() => this.head !== null || this.ended, 5000);
  }
  finish(what) {
    if (this.ended) return;
    this.ended = true;
    if (this.head === null) { this.head = this.buf.toString('latin1'); this.events.push(`response ${maskHttp(this.head)}`); this.buf = Buffer.alloc(0); }
    if (this.buf.length) this.events.push(this.refused ? `body ${summary(this.buf)}` : `${this.buf.length} bytes of an unfinished frame`);
    this.events.push(what);
    this.wake();
  }
  parse() {
    if (this.head === null) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      this.head = this.buf.subarray(0, end + 4).toString('latin1');
      this.events.push(`response ${maskHttp(this.head)}`);
      this.buf = this.buf.subarray(end + 4);
      if (!this.head.startsWith('HTTP/1.1 101')) {
        // A refusal: its body is the rest of what comes.
        this.refused = true;
      }
    }
    if (this.refused) return;
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      let n = b[1] & 0x7f, off = 2;
      if (n === 126) { if (b.length < 4) return; n = b.readUInt16BE(2); off = 4; }
      else if (n === 127) { if (b.length < 10) return; n = Number(b.readBigUInt64BE(2)); off = 10; }
      const masked = (b[1] & 0x80) !== 0;
      if (masked) off += 4;
      if (b.length < off + n) return;
      const f = { fin: (b[0] & 0x80) !== 0, rsv: b[0] & 0x70, opcode: b[0] & 0x0f, masked, payload: Buffer.from(b.subarray(off, off + n)) };
      this.buf = b.subarray(off + n);
      this.frames++;
      this.events.push(describeFrame(f));
    }
  }
  wake() { for (const w of this.waiters.splice(0)) w(); }
  async until(cond, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (!cond()) {
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
    return true;
  }
  send(bytes) { if (!this.ended) this.socket.write(bytes); }
  text(s) { this.send(frame({ opcode: 1, payload: Buffer.from(s) })); }
  binary(s) { this.send(frame({ opcode: 2, payload: Buffer.from(s) })); }
  // Waits until `n` frames have come in all (or the connection ended); a shortfall is recorded.
  async frames_(n, timeoutMs = 5000) {
    const ok = await this.until(() => this.frames >= n || this.ended, timeoutMs);
    if (!ok) this.events.push(`(no frame ${n} within ${timeoutMs} ms)`);
  }
  // Waits for the end of the connection; records whether it came.
  async closed(timeoutMs = 3000) {
    const ok = await this.until(() => this.ended, timeoutMs);
    if (!ok) this.events.push(`(still open after ${timeoutMs} ms)`);
  }
  // Records how many frames have come and whether the connection is open, at this point.
  mark(label) { this.events.push(`-- ${label}: ${this.frames} frames, ${this.ended ? 'ended' : 'open'}`); }
  close() { this.socket?.destroy(); }
}

function maskHttp(head) {
  return JSON.stringify(head.replace(/^Date: .*$/m, 'Date: <date>').replace(/^Last-Modified: .*$/m, 'Last-Modified: <date>')
    .replace(/_a=[^;\r]*/, '_a=<cookie>').replace(/Expires=[^;\r]*/, 'Expires=<date>'));
}


export { startBackend, Page, maskHttp, summary, describeFrame };
