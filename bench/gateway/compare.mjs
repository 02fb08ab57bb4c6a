// Differential check of the gateway: runs two server binaries (a reference and a candidate) through
// the same table of gateway scenarios and reports every difference that a page or a reader of the
// server's output can see: each frame the page receives (opcode, FIN, payload bytes, close code and
// reason), whether and when the connection ends, what the backend was sent, the server's standard
// output and standard error lines in order, and how the process ended.
//
//   taskset -c 13-14 node bench/gateway/compare.mjs REFERENCE_BIN CANDIDATE_BIN [SCENARIO_FILTER]
//
// Both binaries must be `webserver-testlog` builds: the daemon log is the file testlog/messages
// beside each binary (DIFF_LOG_REF / DIFF_LOG_CAND override that path), written by the scenario
// before its run. Servers run pinned to cores 12-14 (DIFF_SERVER_CPUS overrides, "" for none).
// The memory-budget cases run their server in a child memory control group (cgroup v1) of 256 MiB,
// which the script makes beside its own and removes afterwards.
// Every scenario starts each binary afresh, with its own temporary web root, free port and a real
// backend on loopback (Node's `http`). Times, dates, ports and temporary paths are masked to
// placeholders so that two runs of one binary compare equal. Exit status 1 when any scenario
// differs, 2 on a usage error.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServer, freePort } from '../../tests/e2e/lib/server.mjs';
import { frame, upgradeRequest } from '../../tests/e2e/gateway-client.mjs';

const [refBin, candBin, filter] = process.argv.slice(2);
if (!refBin || !candBin) {
  console.error('usage: node bench/gateway/compare.mjs REFERENCE_BIN CANDIDATE_BIN [SCENARIO_FILTER]');
  process.exit(2);
}
const SERVER_CPUS = process.env.DIFF_SERVER_CPUS ?? '12-14';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MiB = 1024 * 1024;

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

// ---------------------------------------------------------------------------------------------
// The scenarios. Each has a backend route table, a log file content (null: no file), settings, and
// `drive(page, ctx)`. `ctx.backendDown` points the server at a port where nothing listens.

const req = (method, controller, data) => JSON.stringify(data === undefined ? { method, controller } : { method, controller, data });
const closePayload = (code, reason = Buffer.alloc(0)) => {
  const r = Buffer.isBuffer(reason) ? reason : Buffer.from(reason);
  const p = Buffer.alloc(2 + r.length);
  p.writeUInt16BE(code, 0);
  r.copy(p, 2);
  return p;
};
const bigValue = (n) => JSON.stringify({ big: 'x'.repeat(n), n: 1 });
// An answer whose merged reply to the controller `c` is exactly `lenN` bytes long: {"controller":c,"p":...}.
const lengthAnswer = (c) => {
  const n = Number(c.slice(3));
  const fixed = `{"controller":"${c}","p":""}`.length;
  return n < fixed ? '{}' : JSON.stringify({ p: 'x'.repeat(n - fixed) });
};
const LOG_ENTRIES = [
  'Dec 14 09:27:00 localhost kernel: boot',
  'Dec 14 09:27:01 localhost tolmad[1234]:  starting a<b & c>d',
  'Dec 14 09:27:02 localhost tolmad[12xx]:\tcamera <b>cam-01</b> "connected"',
  'Dec 14 09:27:03 otherhost tolmad[7]: no localhost before the tag',
  'Dec 14 09:27:04 localhost tolmad[99]',
  '',
  'Dec 14 09:27:05 localhost tolmad[5]: caf\u00e9 \u2028 end\r',
].join('\n') + '\n';

const SCENARIOS = [
  {
    name: 'empty controller / empty method / not acted on',
    async drive(p) {
      const msgs = ['{"method":"get"}', '{"controller":"x"}', '{"method":"","controller":"x"}', '{"method":"get","controller":""}',
        '{"controller":"browser_close"}', '{"controller":"GET_VQ_LOG"}', '{"method":null,"controller":"x"}'];
      for (const m of msgs) p.text(m);
      await p.frames_(msgs.length);
    },
  },
  {
    name: 'malformed or mistyped request JSON',
    async drive(p) {
      const msgs = ['not json', '', 'null', '["get","x"]', '{"method":"get","controller":"x",}', '\ufeff{"method":"get","controller":"x"}',
        '{"method":7,"controller":"x"}', '{"method":"get","controller":["x"]}', '{"method":"get","controller":"x"} {}',
        '{"METHOD":"get","Controller":"upper"}', '{"controller":"a","controller":"dup","method":"get"}',
        '{"method":"post","controller":"objdata","data":{"a":1}}', '{"method":"get","controller":"extra","extra":[1,{"y":2}]}',
        '{"method":"post","controller":"esc\\u0041\\ud800","data":"\\u00e9\\n"}', '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[['];
      for (const m of msgs) p.text(m);
      p.send(frame({ opcode: 1, payload: Buffer.from([0x7b, 0x22, 0x6d, 0xff, 0x22, 0x7d]) }));
      await p.frames_(msgs.length + 1);
    },
  },
  {
    name: 'method other than get and post',
    async drive(p) { p.text(req('put', 'x')); p.text(req('GET', 'x')); p.text(req('get', 'x')); await p.frames_(3); },
  },
  {
    name: 'GET_VQ_LOG with entries (text and binary)',
    log: LOG_ENTRIES,
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); p.binary(req('post', 'GET_VQ_LOG')); p.text(req('x', 'gEt_vq_log')); await p.frames_(3); },
  },
  {
    name: 'GET_VQ_LOG with a missing file, then a relay',
    log: null,
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await sleep(300); p.mark('after the log request'); p.text(req('get', 'after')); await p.frames_(1); },
  },
  {
    name: 'GET_VQ_LOG with an empty file, then a relay',
    log: '',
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await sleep(300); p.mark('after the log request'); p.text(req('get', 'after')); await p.frames_(1); },
  },
  {
    name: 'GET_VQ_LOG with lines but none of the daemon',
    log: 'Dec 14 09:27:00 localhost kernel: boot\nDec 14 09:27:01 localhost sshd[1]: x\n',
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await p.frames_(1); },
  },
  {
    name: 'GET_VQ_LOG with a line too long after entries',
    log: 'Dec 14 09:27:01 localhost tolmad[1]: first\n' + 'y'.repeat(70000) + '\nDec 14 09:27:02 localhost tolmad[1]: never\n',
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await p.frames_(1); },
  },
  {
    name: 'backend GET and POST: object, merge, nesting, numbers',
    routes: {
      '/obj': () => '{"n":1,"controller":"other","Controller":"kept","b":{"z":[1,2.50,{}],"a":null},"e":1e21,"s":1e-7,"big":9007199254740993,"t":"a<b>&\\u2028/"}',
      '/null': () => 'null',
      '/empty-list': () => '{"l":[],"o":{}}',
    },
    async drive(p) {
      p.text(req('get', 'obj')); p.text(req('post', 'obj', '{"x":1}')); p.text(req('get', 'null')); p.text(req('post', 'null', 'd'));
      p.text(req('get', 'empty-list')); p.text(req('post', 'echo/sub?q=1', 'body text é'));
      await p.frames_(6);
    },
  },
  {
    name: 'backend answers that are not JSON objects',
    routes: {
      '/text': () => 'plain text',
      '/list': () => '[1,2]',
      '/num': () => '42',
      '/emptybody': () => '',
      '/trailing': () => '{"a":1} x',
      '/html': () => ({ body: '<html></html>', type: 'text/html' }),
    },
    async drive(p) {
      for (const c of ['text', 'list', 'num', 'emptybody', 'trailing', 'html']) { p.text(req('get', c)); p.text(req('post', c, '{}')); }
      await p.frames_(12);
    },
  },
  {
    name: 'controllers that are odd in a URL',
    async drive(p) {
      const controllers = ['sp ace', '../up', 'a#frag', 'q?x=1&y=2', '\u00fc/\u2028', 'a\r\nX-Injected: y', 'tab\there', '%41%zz', '/lead', 'c'.repeat(10000), '\u0000nul'];
      for (const c of controllers) p.text(req('get', c));
      for (const c of controllers.slice(0, 6)) p.text(req('post', c, 'd'));
      await p.frames_(controllers.length + 6, 10000);
    },
  },
  {
    name: 'backend answers in other framings: chunked, gzip, no body, short, trickled',
    routes: {
      '/chunked': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.write('{"a":'); setTimeout(() => res.end('[1,2]}'), 50); } }),
      '/gzip': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' }); res.end(zlib.gzipSync('{"zipped":true}')); } }),
      '/badgzip': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' }); res.end('{"not":"gzip"}'); } }),
      '/nobody204': () => ({ raw: (res) => { res.writeHead(204); res.end(); } }),
      '/short': () => ({ raw: (res, sock) => { sock.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{"a":1}'); sock.destroySoon(); } }),
      '/trickle': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json' }); const t = '{"trickled":"yes"}'; let i = 0; const tick = () => { if (i < t.length) { res.write(t[i++]); setTimeout(tick, 10); } else res.end(); }; tick(); } }),
      '/garbage': () => ({ raw: (res, sock) => { sock.write('NOT HTTP AT ALL\r\n\r\n'); sock.destroySoon(); } }),
    },
    async drive(p) {
      for (const c of ['chunked', 'gzip', 'badgzip', 'nobody204', 'short', 'trickle', 'garbage']) { p.text(req('get', c)); p.text(req('post', c, '{}')); }
      await p.frames_(14, 10000);
    },
  },
  {
    name: 'backend status 500 and 404 with JSON and without',
    routes: {
      '/e500': () => ({ status: 500, body: '{"error":"boom"}' }),
      '/e500text': () => ({ status: 500, body: 'Internal Server Error' }),
      '/e404': () => ({ status: 404, body: '{}' }),
    },
    async drive(p) {
      for (const c of ['e500', 'e500text', 'e404']) { p.text(req('get', c)); p.text(req('post', c, '')); }
      await p.frames_(6);
    },
  },
  {
    name: 'backend unreachable',
    backendDown: true,
    async drive(p) { p.text(req('get', 'abc')); p.text(req('post', 'abc', '{}')); p.binary(req('get', 'bin')); await p.frames_(3, 8000); },
  },
  {
    name: 'backend drops the connection',
    routes: { '/drop': () => ({ destroy: true }) },
    async drive(p) { p.text(req('get', 'drop')); p.text(req('post', 'drop', '{}')); await p.frames_(2, 8000); },
  },
  {
    name: 'slow backend: a reply after 1.5 s, a ping and a request waiting meanwhile',
    routes: { '/slow': () => ({ delay: 1500, body: '{"slow":true}' }) },
    async drive(p) {
      p.text(req('get', 'slow'));
      await sleep(200);
      p.send(frame({ opcode: 9, payload: 'while-slow' }));
      p.text(req('post', 'fast', 'f'));
      await sleep(700);
      p.mark('0.9 s in');
      await p.frames_(3, 5000);
    },
  },
  {
    name: 'large replies of a few MiB (get and post, text and binary)',
    routes: { '/big': () => bigValue(3 * MiB), '/big5': () => bigValue(5 * MiB + 17) },
    async drive(p) { p.text(req('get', 'big')); p.binary(req('post', 'big5', 'x')); p.text(req('get', 'small')); await p.frames_(3, 15000); },
  },
  {
    name: 'binary vs text requests',
    log: LOG_ENTRIES,
    async drive(p) {
      p.binary(req('get', 'b1')); p.text(req('get', 't1')); p.binary('not json'); p.text('not json'); p.binary(''); p.binary(req('post', 'GET_VQ_LOG'));
      await p.frames_(6);
    },
  },
  {
    name: 'many requests pipelined in one write',
    log: LOG_ENTRIES,
    routes: { '/slowish': () => ({ delay: 100, body: '{"s":1}' }) },
    async drive(p) {
      const parts = [];
      for (let i = 0; i < 40; i++) {
        const kind = i % 5;
        if (kind === 0) parts.push(frame({ payload: req('get', `p${i}`) }));
        else if (kind === 1) parts.push(frame({ opcode: 2, payload: req('post', `p${i}`, String(i)) }));
        else if (kind === 2) parts.push(frame({ payload: '{}' }));
        else if (kind === 3) parts.push(frame({ payload: req('get', 'GET_VQ_LOG') }));
        else parts.push(frame({ payload: req('get', 'slowish') }));
      }
      p.send(Buffer.concat(parts));
      await p.frames_(40, 15000);
    },
  },
  {
    name: 'ten thousand empty requests and pings pipelined in one write',
    async drive(p) {
      const parts = [];
      for (let i = 0; i < 10000; i++) parts.push(frame({ payload: i % 2 ? '{}' : '' }), ...(i % 1000 === 0 ? [frame({ opcode: 9, payload: `k${i}` })] : []));
      p.send(Buffer.concat(parts));
      await p.frames_(10010, 20000);
    },
  },
  {
    name: 'requests, then a protocol error, in one write',
    routes: { '/slowish': () => ({ delay: 100, body: '{"s":1}' }) },
    async drive(p) {
      p.send(Buffer.concat([frame({ payload: req('get', 'a') }), frame({ payload: req('get', 'slowish') }), frame({ payload: '{}' }), frame({ opcode: 9, payload: 'pp' }), frame({ masked: false, payload: 'x' })]));
      await p.closed(5000);
    },
  },
  {
    name: 'a slow request and a close frame in one write',
    routes: { '/slow': () => ({ delay: 500, body: '{"slow":1}' }) },
    async drive(p) { p.send(Buffer.concat([frame({ payload: req('get', 'slow') }), frame({ opcode: 8, payload: closePayload(1000, 'done') })])); await p.closed(5000); },
  },
  {
    name: 'a log request with the file missing, pipelined with relays',
    log: null,
    async drive(p) {
      p.send(Buffer.concat([frame({ payload: req('get', 'GET_VQ_LOG') }), frame({ payload: req('get', 'one') }), frame({ opcode: 2, payload: req('post', 'GET_VQ_LOG') }), frame({ payload: req('get', 'two') })]));
      await p.frames_(2);
    },
  },
  {
    name: 'a ping answered while a fragmented message waits for its end',
    async drive(p) {
      const whole = req('post', 'later', 'rest comes later');
      p.send(Buffer.concat([frame({ opcode: 1, fin: false, payload: whole.slice(0, 12) }), frame({ opcode: 9, payload: 'early' })]));
      await sleep(300);
      p.mark('before the rest');
      p.send(frame({ opcode: 0, payload: whole.slice(12) }));
      await p.frames_(2);
    },
  },
  {
    name: 'a page that does not read for a while (large replies), then reads',
    routes: { '/big': () => bigValue(2 * MiB) },
    async drive(p) {
      p.socket.pause();
      for (let i = 0; i < 6; i++) p.text(req('get', 'big'));
      p.text(req('get', 'after'));
      await sleep(1500);
      p.socket.resume();
      await p.frames_(7, 20000);
      p.text(req('get', 'last'));
      await p.frames_(8);
    },
  },
  {
    name: 'ping and pong between messages, empty and 125-byte pings',
    async drive(p) {
      p.text(req('get', 'a'));
      p.send(frame({ opcode: 9, payload: 'p1' }));
      p.send(frame({ opcode: 9 }));
      p.send(frame({ opcode: 9, payload: Buffer.alloc(125, 0x61) }));
      p.send(frame({ opcode: 10, payload: 'unsolicited' }));
      p.text(req('get', 'b'));
      await p.frames_(5);
    },
  },
  {
    name: 'ping in the middle of a fragmented message',
    async drive(p) {
      const whole = req('post', 'frag', 'in three parts');
      p.send(frame({ opcode: 1, fin: false, payload: whole.slice(0, 10) }));
      p.send(frame({ opcode: 9, payload: 'mid' }));
      p.send(frame({ opcode: 0, fin: false, payload: whole.slice(10, 20) }));
      p.send(frame({ opcode: 10, payload: 'pong-mid' }));
      p.send(frame({ opcode: 0, fin: true, payload: whole.slice(20) }));
      // A fragmented binary message made of empty fragments around the content.
      p.send(frame({ opcode: 2, fin: false }));
      p.send(frame({ opcode: 0, fin: false, payload: req('get', 'bfrag') }));
      p.send(frame({ opcode: 0, fin: true }));
      await p.frames_(3);
    },
  },
  // A flood of control frames in one write, then a request: pongs are ignored, each ping answered.
  ...[[10, 'pong', 5000, 1], [9, 'ping', 300, 301]].map(([opcode, kind, count, frames]) => ({
    name: `${kind} flood, then a request`,
    async drive(p) {
      p.send(Buffer.concat(Array.from({ length: count }, (_, i) => frame({ opcode, payload: `${kind} ${i}` }))));
      p.text(req('get', `after-${kind}s`));
      await p.frames_(frames, 10000);
    },
  })),
  ...[
    ['close 1000 with a reason', closePayload(1000, 'bye')],
    ['close 1001 without a reason', closePayload(1001)],
    ['close 4000 with a UTF-8 reason', closePayload(4000, 'fin \u00e9')],
    ['close without a code', Buffer.alloc(0)],
    ['close with a one-byte payload', Buffer.from([3])],
  ].map(([name, payload]) => ({
    name: `close from the page: ${name}`,
    async drive(p) { p.text(req('get', 'before')); await p.frames_(1); p.send(frame({ opcode: 8, payload })); await p.closed(); },
  })),
  {
    name: 'close from the page with a request behind it in the same write',
    async drive(p) { p.send(Buffer.concat([frame({ opcode: 8, payload: closePayload(1000) }), frame({ payload: req('get', 'late') })])); await p.closed(); },
  },
  {
    name: 'the page goes away without a close frame, mid-frame',
    async drive(p) {
      p.text(req('get', 'before')); await p.frames_(1);
      p.send(frame({ payload: req('get', 'cut') }).subarray(0, 9));
      await sleep(100);
      p.socket.end();
      await p.closed();
    },
  },
  ...[
    ['unmasked frame', frame({ masked: false, payload: req('get', 'x') })],
    ['unknown opcode 3', frame({ opcode: 3, payload: 'x' })],
    ['unknown opcode 11', frame({ opcode: 11 })],
    ['reserved bit', frame({ rsv: 0x40, payload: req('get', 'x') })],
    ['continuation without a message', frame({ opcode: 0, payload: 'x' })],
    ['message start inside a fragmented message', Buffer.concat([frame({ fin: false, payload: 'a' }), frame({ payload: 'b' })])],
    ['ping without FIN', frame({ opcode: 9, fin: false, payload: 'x' })],
    ['ping longer than 125', frame({ opcode: 9, payload: Buffer.alloc(126) })],
    ['close code 1005', frame({ opcode: 8, payload: closePayload(1005) })],
    ['close code 2000', frame({ opcode: 8, payload: closePayload(2000) })],
    ['close reason not UTF-8', frame({ opcode: 8, payload: closePayload(1000, Buffer.from([0x61, 0xff, 0x62])) })],
  ].map(([name, bytes]) => ({
    name: `protocol error: ${name}`,
    async drive(p) { p.text(req('get', 'before')); await p.frames_(1); p.send(bytes); await p.closed(); },
  })),
  {
    name: 'a message past the read limit (one frame header of 33 MiB)',
    async drive(p) {
      p.text(req('get', 'before')); await p.frames_(1);
      p.send(frame({ payload: Buffer.alloc(16), length: 33 * MiB }).subarray(0, 14 + 16));
      await p.closed(5000);
    },
  },
  {
    name: 'a message past the read limit (fragments adding up past 32 MiB)',
    async drive(p) {
      p.text(req('get', 'before')); await p.frames_(1);
      const chunk = Buffer.alloc(4 * MiB, 0x20);
      p.send(frame({ opcode: 1, fin: false, payload: chunk }));
      for (let i = 0; i < 9 && !p.ended; i++) { p.send(frame({ opcode: 0, fin: false, payload: chunk })); await sleep(20); }
      await p.closed(10000);
    },
  },
  // Within a memory limit of 256 MiB the budget is its floor of 64 MiB: two unfinished messages of
  // 30 MiB cannot both be held, so a later page waits for room until the first message ends. The
  // backend answers briefly, or echoes each 30 MiB body back.
  // (Three pages whose bodies are echoed back take either build past the limit, to the kernel's
  // out-of-memory kill, at a point that varies from run to run: no case for a comparison.)
  ...[['two pages, a brief answer', 2, () => '{"ok":1}'], ['two pages, each body echoed back', 2]]
    .map(([what, count, route]) => ({
      name: `a message waiting for room in the memory budget: ${what}`,
      memoryLimit: 256 * MiB,
      multi: true,
      routes: route ? { '*': route } : {},
      async drive(_, ctx) {
        const pages = Array.from({ length: count }, () => ctx.page());
        for (const p of pages) await p.open();
        const whole = pages.map((_, i) => frame({ payload: Buffer.from(req('post', `page${i}`, 'm'.repeat(30 * MiB))) }));
        const [first, ...later] = pages;
        first.send(whole[0].subarray(0, whole[0].length - 10));
        await sleep(500);
        later.forEach((p, i) => p.send(whole[i + 1].subarray(0, whole[i + 1].length - 10)));
        await sleep(800);
        later.forEach((p, i) => p.send(whole[i + 1].subarray(whole[i + 1].length - 10)));
        await sleep(300);
        pages.forEach((p) => p.mark('before the first message ends'));
        first.send(whole[0].subarray(whole[0].length - 10));
        for (const p of pages) await p.frames_(1, 10000);
        for (const p of pages) { p.send(frame({ opcode: 8, payload: closePayload(1000) })); await p.closed(); }
      },
    })),
  {
    name: 'a large request (1 MiB data in a POST)',
    async drive(p) { p.text(req('post', 'bigreq', 'd'.repeat(MiB))); await p.frames_(1, 10000); },
  },
  {
    name: 'handshake refusals: POST, foreign origin, bad version, no key',
    multi: true,
    async drive(_, ctx) {
      const cases = [
        { method: 'POST' },
        { fields: { Origin: 'http://evil.example' } },
        { fields: { 'Sec-WebSocket-Version': '8' } },
        { fields: { 'Sec-WebSocket-Key': null } },
        { fields: { Connection: 'keep-alive' } },
      ];
      for (const c of cases) {
        const p = ctx.page();
        await p.open({ request: upgradeRequest(ctx.host, c) });
        await p.closed(1500);
        p.close();
      }
    },
  },
  {
    name: 'handshake variants: token lists, case, subprotocol and extension offers, paths',
    multi: true,
    async drive(_, ctx) {
      const cases = [
        { fields: { Connection: 'keep-alive, Upgrade' } },
        { fields: { Upgrade: 'WebSocket', Connection: 'upgrade' } },
        { fields: { 'Sec-WebSocket-Protocol': 'chat, json' } },
        { fields: { 'Sec-WebSocket-Extensions': 'permessage-deflate; client_max_window_bits' } },
        { path: '/ws?x=1' },
        { path: '/ws/' },
        { fields: { Origin: 'null' } },
      ];
      for (const c of cases) {
        const p = ctx.page();
        await p.open({ request: upgradeRequest(ctx.host, c) });
        if (p.head.startsWith('HTTP/1.1 101')) {
          p.text(req('get', 'variant'));
          await p.frames_(1);
          p.send(frame({ opcode: 8, payload: closePayload(1000) }));
        }
        await p.closed(1500);
        p.close();
      }
    },
  },
  {
    name: 'sixteen pages at once, each with pipelined relays, log requests and empty requests',
    sortBackend: true,
    log: LOG_ENTRIES,
    routes: { '/slowish': () => ({ delay: 30, body: '{"s":1}' }) },
    async drive(_, ctx) {
      const pages = Array.from({ length: 16 }, () => ctx.page());
      await Promise.all(pages.map((p) => p.open()));
      pages.forEach((p, k) => {
        const parts = [];
        for (let i = 0; i < 30; i++) {
          const kind = (i + k) % 4;
          if (kind === 0) parts.push(frame({ payload: req('get', `pg${k}-${i}`) }));
          else if (kind === 1) parts.push(frame({ opcode: 2, payload: req('post', 'slowish', `${k}/${i}`) }));
          else if (kind === 2) parts.push(frame({ payload: req('get', 'GET_VQ_LOG') }));
          else parts.push(frame({ payload: '' }));
        }
        p.send(Buffer.concat(parts));
      });
      await Promise.all(pages.map((p) => p.frames_(30, 15000)));
    },
  },
  {
    name: 'header line: fields in map form, masked secrets, a request right after the upgrade',
    async drive(p) { p.text(req('get', 'x')); await p.frames_(1); },
    open: (host) => ({
      request: upgradeRequest(host, { fields: { 'X-Zed': ['1', '2'], 'accept-language': 'en', Cookie: '_a=secret', Authorization: 'Basic c2VjcmV0', Origin: `http://${host}` } }),
      extra: frame({ payload: req('get', 'with-upgrade') }),
    }),
  },
  {
    name: 'reply frame lengths at the 7-bit, 16-bit and 64-bit borders',
    routes: { '*': (r) => lengthAnswer(r.url.slice(1)) },
    async drive(p) {
      const sizes = [2, 125, 126, 127, 65535, 65536, 65537];
      for (const n of sizes) p.text(req('get', `len${n}`));
      await p.frames_(sizes.length);
    },
  },
  {
    name: 'a request delivered one byte per write, then one split inside its frame header',
    async drive(p) {
      const bytes = frame({ payload: req('post', 'bytewise', 'slow page') });
      for (const b of bytes) { p.send(Buffer.from([b])); await sleep(2); }
      await p.frames_(1);
      const big = frame({ payload: req('post', 'split', 'z'.repeat(70000)) });
      p.send(big.subarray(0, 3)); await sleep(50); p.send(big.subarray(3, 7)); await sleep(50); p.send(big.subarray(7));
      await p.frames_(2);
    },
  },
  {
    name: 'many small fragments, a control frame between each',
    async drive(p) {
      const whole = Buffer.from(req('post', 'fragments', 'f'.repeat(200)));
      const parts = [];
      for (let i = 0; i < whole.length; i += 7) {
        const last = i + 7 >= whole.length;
        parts.push(frame({ opcode: i === 0 ? 1 : 0, fin: last, payload: whole.subarray(i, i + 7) }));
        if (!last) parts.push(frame({ opcode: i % 14 ? 10 : 9, payload: `c${i}` }));
      }
      p.send(Buffer.concat(parts));
      await p.frames_(1 + Math.ceil(whole.length / 14), 5000);
    },
  },
  {
    name: 'close frame while a relay is pending',
    routes: { '/slow': () => ({ delay: 800, body: '{"slow":1}' }) },
    async drive(p) { p.text(req('get', 'slow')); await sleep(100); p.send(frame({ opcode: 8, payload: closePayload(1000, 'now') })); await p.closed(5000); },
  },
  {
    name: 'protocol error while a relay is pending',
    routes: { '/slow': () => ({ delay: 800, body: '{"slow":1}' }) },
    async drive(p) { p.binary(req('post', 'slow', '')); await sleep(100); p.send(frame({ opcode: 5 })); await p.closed(5000); },
  },
  {
    name: 'the page goes away while a relay is pending',
    routes: { '/slow': () => ({ delay: 600, body: '{"slow":1}' }) },
    async drive(p) { p.text(req('get', 'slow')); await sleep(100); p.close(); await sleep(1200); },
  },
  // A page that stops reading, asks, and resets the connection while the first reply is still being
  // written: each reply is larger than what the socket buffers on both sides can hold.
  ...[
    ['large replies', { routes: { '/big': () => bigValue(24 * MiB) } }, Array(4).fill(req('get', 'big')), 800],
    ['a large daemon log reply', { log: Array.from({ length: 160000 }, (_, i) => `Dec 14 09:27:01 localhost tolmad[${i}]: entry ${i} ${'v'.repeat(120)}`).join('\n') },
      [req('get', 'GET_VQ_LOG'), req('get', 'GET_VQ_LOG')], 1500],
    ['an empty reply queued behind a large one', { routes: { '/big': () => bigValue(24 * MiB) } }, [req('get', 'big'), '{}'], 1000],
  ].map(([name, settings, messages, holdMs]) => ({
    name: `the page goes away while not reading: ${name}`,
    ...settings,
    async drive(p) {
      p.socket.pause();
      for (const m of messages) p.text(m);
      await sleep(holdMs);
      p.socket.resetAndDestroy();
      await sleep(800);
    },
  })),
  {
    name: 'the page resets while a failing relay is pending (the error record cannot be written)',
    routes: { '/dropslow': () => ({ delay: 600, destroy: true }) },
    async drive(p) { p.text(req('get', 'dropslow')); await sleep(100); p.socket.resetAndDestroy(); await sleep(1200); },
  },
  {
    name: 'the page resets while a relay is pending (the reply cannot be written)',
    routes: { '/slow': () => ({ delay: 600, body: '{"slow":1}' }) },
    async drive(p) { p.text(req('post', 'slow', 'x')); await sleep(100); p.socket.resetAndDestroy(); await sleep(1200); },
  },
  {
    name: 'ping while the page does not read a large reply',
    routes: { '/big': () => bigValue(24 * MiB) },
    async drive(p) {
      p.socket.pause();
      p.text(req('get', 'big')); p.text(req('get', 'small'));
      await sleep(300);
      p.send(frame({ opcode: 9, payload: 'held' }));
      p.text(req('get', 'small'));
      await sleep(700);
      p.socket.resume();
      await p.frames_(4, 15000);
    },
  },
  {
    name: 'close from the page inside a fragmented message',
    async drive(p) { p.send(frame({ opcode: 1, fin: false, payload: '{"method":' })); p.send(frame({ opcode: 8, payload: closePayload(1001) })); await p.closed(); },
  },
  {
    name: 'a large daemon log (a reply of a few MiB)',
    log: Array.from({ length: 30000 }, (_, i) => `Dec 14 09:27:01 localhost tolmad[${i}]: entry <${i}> ${'w'.repeat(60)}`).join('\n'),
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); p.text(req('get', 'GET_VQ_LOG')); await p.frames_(2, 15000); },
  },
  {
    name: 'two pages: a slow relay on one does not hold the other',
    multi: true,
    routes: { '/slow': () => ({ delay: 1000, body: '{"slow":1}' }) },
    async drive(_, ctx) {
      const a = ctx.page(), b = ctx.page();
      await a.open(); await b.open();
      a.text(req('get', 'slow'));
      await sleep(100);
      b.text(req('get', 'fast')); b.text(req('get', 'GET_VQ_LOG'));
      await b.frames_(2);
      a.mark('page 1 answered'); b.mark('page 1 answered');
      await a.frames_(1);
      b.send(frame({ opcode: 8, payload: closePayload(1000) }));
      await b.closed();
      await sleep(100);
      a.send(frame({ opcode: 8, payload: closePayload(1001) }));
      await a.closed();
    },
  },
  {
    name: 'browser_close with a method: the process ends with status 0',
    async drive(p) { p.text(req('get', 'before')); await p.frames_(1); p.text(req('get', 'browser_close')); await p.closed(5000); },
    exits: true,
  },
  {
    name: 'browser_close as a binary POST after a pending relay',
    routes: { '/slow': () => ({ delay: 500, body: '{"slow":true}' }) },
    async drive(p) { p.text(req('get', 'slow')); p.binary(req('post', 'browser_close', 'x')); await p.closed(5000); },
    exits: true,
  },
];

// ---------------------------------------------------------------------------------------------
// One run of one scenario against one binary: a record of plain lines.

// A child of this process's memory control group (cgroup v1) with the given limit.
async function memoryGroup(limit) {
  const own = (await fs.readFile('/proc/self/cgroup', 'utf8')).split('\n').find((l) => /^\d+:memory:/.test(l));
  if (!own) throw new Error('no memory control group');
  const dir = path.join('/sys/fs/cgroup/memory', own.split(':')[2], `compare-${process.pid}-${Date.now()}`);
  await fs.mkdir(dir);
  await fs.writeFile(path.join(dir, 'memory.limit_in_bytes'), String(limit));
  return dir;
}

function logPathFor(bin, which) {
  const override = which === 'ref' ? process.env.DIFF_LOG_REF : process.env.DIFF_LOG_CAND;
  return override ?? path.join(path.dirname(bin), 'testlog', 'messages');
}

async function runOne(scenario, bin, which) {
  const logFile = logPathFor(bin, which);
  await fs.mkdir(path.dirname(logFile), { recursive: true });
  await fs.rm(logFile, { force: true });
  if (scenario.log !== null) await fs.writeFile(logFile, scenario.log ?? LOG_ENTRIES);

  const backend = await startBackend(scenario.routes ?? {});
  const facePort = scenario.backendDown ? await freePort() : backend.port;
  const command = SERVER_CPUS ? ['taskset', '-c', SERVER_CPUS, bin] : [bin];
  // A scenario with a memory limit runs its server in a memory control group of its own, entered
  // before the server starts, so that the server sizes its memory budget from that limit.
  const group = scenario.memoryLimit ? await memoryGroup(scenario.memoryLimit) : null;
  const enter = group ? `echo $$ > '${group}/cgroup.procs' && ` : '';
  const srv = await startServer({
    binary: '/bin/sh', args: ['-c', `${enter}exec "$@"`, 'sh', ...command], waitReady: true,
    env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${facePort}` },
  });
  const pages = [];
  const ctx = { host: srv.host, page: () => { const p = new Page(srv.port, srv.host); pages.push(p); return p; } };
  const lines = [];
  try {
    if (scenario.multi) {
      await scenario.drive(null, ctx);
    } else {
      const p = ctx.page();
      await p.open(scenario.open ? scenario.open(srv.host) : {});
      await scenario.drive(p, ctx);
    }
    // Let the last lines reach the pipes.
    await sleep(scenario.exits ? 100 : 300);
    for (const p of pages) {
      if (!p.ended) p.events.push('open at the end');
      p.close();
    }
    await sleep(100);
  } catch (e) {
    lines.push(`driver failure: ${e.message}`);
  }
  const running = srv.running;
  await srv.stop();
  const status = await srv.exited;
  await backend.close();
  if (group) {
    if (process.env.DIFF_VERBOSE) {
      const peak = Number(await fs.readFile(path.join(group, 'memory.max_usage_in_bytes'), 'utf8'));
      console.log(`    (${which}: peak memory of the server's group ${(peak / MiB).toFixed(0)} MiB)`);
    }
    await fs.rmdir(group).catch(() => {});
  }

  const mask = (l) => {
    let s = l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '<date> ');
    s = s.split(srv.webRoot).join('<webroot>').split(srv.work).join('<work>').split(logFile).join('<log>');
    s = s.replace(new RegExp(`\\b${srv.port}\\b`, 'g'), '<port>').replace(new RegExp(`\\b${facePort}\\b`, 'g'), '<backend>');
    s = s.replace(/(127\.0\.0\.1|\[::1\]|localhost):\d{2,5}\b/g, '$1:<ephemeral>');
    return s;
  };
  const maskTimes = (l) => mask(l).replace(/\b\d+(\.\d+)? ?(ms|µs|us|s)\b/g, '<time>');
  pages.forEach((p, i) => p.events.forEach((e) => lines.push(`page ${i}: ${mask(e)}`)));
  // Requests of several pages at once reach the backend in any order: such a scenario compares them sorted.
  const sent = backend.requests.map((r) => `backend: ${mask(JSON.stringify(r))}`);
  lines.push(...(scenario.sortBackend ? sent.sort() : sent));
  if (!scenario.sortBackend) lines.push(`backend: ${backend.connections} connections`);
  for (const l of srv.stdout.lines) lines.push(`stdout: ${maskTimes(l)}`);
  for (const l of srv.stderr.lines) lines.push(`stderr: ${maskTimes(l)}`);
  for (const c of await srv.browserCalls()) lines.push(`xdg-open: ${mask(c)}`);
  lines.push(running ? 'process: running at the end (stopped by SIGTERM)' : `process: ended by itself, status ${status.code} signal ${status.signal}`);
  await fs.rm(srv.work, { recursive: true, force: true });
  if (typeof srv.webRoot === 'string') await fs.rm(srv.webRoot, { recursive: true, force: true });
  return lines;
}

function firstDifference(a, b) {
  // Frames, backend requests and each stream are compared section by section, so that one extra
  // line in one section does not hide a difference in another.
  const sections = (lines) => {
    const m = new Map();
    for (const l of lines) {
      const key = l.slice(0, l.indexOf(':'));
      if (!m.has(key)) m.set(key, []);
      m.get(key).push(l);
    }
    return m;
  };
  const sa = sections(a), sb = sections(b);
  const diffs = [];
  for (const key of new Set([...sa.keys(), ...sb.keys()])) {
    const x = sa.get(key) ?? [], y = sb.get(key) ?? [];
    const n = Math.max(x.length, y.length);
    for (let i = 0; i < n; i++) {
      if (x[i] !== y[i]) { diffs.push({ key, index: i, ref: x[i] ?? '(nothing)', cand: y[i] ?? '(nothing)' }); break; }
    }
  }
  return diffs;
}

const chosen = SCENARIOS.filter((s) => !filter || s.name.includes(filter));
let differing = 0;
const rows = [];
for (const s of chosen) {
  const ref = await runOne(s, refBin, 'ref');
  const cand = await runOne(s, candBin, 'cand');
  const diffs = firstDifference(ref, cand);
  if (diffs.length) differing++;
  rows.push({ name: s.name, diffs, ref, cand });
  console.log(`${diffs.length ? 'DIFFERENT' : 'same     '}  ${s.name}`);
  for (const d of diffs) {
    console.log(`    [${d.key} #${d.index}]`);
    console.log(`      reference: ${d.ref}`);
    console.log(`      candidate: ${d.cand}`);
  }
  if (process.env.DIFF_VERBOSE) {
    console.log('    reference record:'); ref.forEach((l) => console.log(`      ${l}`));
    if (diffs.length) { console.log('    candidate record:'); cand.forEach((l) => console.log(`      ${l}`)); }
  }
}
console.log(`\n${chosen.length} scenarios, ${chosen.length - differing} same, ${differing} different`);
process.exit(differing ? 1 : 0);
