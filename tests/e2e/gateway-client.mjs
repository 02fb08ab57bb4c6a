// Raw WebSocket client pieces for the gateway suites: a handshake over a plain socket, masked frames
// built byte by byte (also malformed ones), and a reader of the server's frames.
import net from 'node:net';
import crypto from 'node:crypto';
import http from 'node:http';

export const KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
export const ACCEPT = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';
export const SWITCHING = 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
  `Sec-WebSocket-Accept: ${ACCEPT}\r\n\r\n`;

// The request head of an upgrade; `fields` replaces or (with null) removes the default fields.
export function upgradeRequest(host, { method = 'GET', path = '/ws', fields = {} } = {}) {
  const all = {
    Host: host,
    Upgrade: 'websocket',
    Connection: 'Upgrade',
    'Sec-WebSocket-Key': KEY,
    'Sec-WebSocket-Version': '13',
    ...fields,
  };
  let head = `${method} ${path} HTTP/1.1\r\n`;
  for (const [k, v] of Object.entries(all)) {
    if (v === null) continue;
    for (const one of Array.isArray(v) ? v : [v]) head += `${k}: ${one}\r\n`;
  }
  return head + '\r\n';
}

// A client frame: masked unless told otherwise.
export function frame({ opcode = 1, fin = true, rsv = 0, masked = true, payload = Buffer.alloc(0), length } = {}) {
  payload = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const n = length ?? payload.length;
  const parts = [Buffer.from([(fin ? 0x80 : 0) | rsv | opcode])];
  const m = masked ? 0x80 : 0;
  if (n <= 125) parts.push(Buffer.from([m | n]));
  else if (n <= 0xffff) parts.push(Buffer.from([m | 126, n >> 8, n & 0xff]));
  else {
    const b = Buffer.alloc(9);
    b[0] = m | 127;
    b.writeBigUInt64BE(BigInt(n), 1);
    parts.push(b);
  }
  if (masked) {
    const key = crypto.randomBytes(4);
    parts.push(key, Buffer.from(payload.map((c, i) => c ^ key[i & 3])));
  } else {
    parts.push(payload);
  }
  return Buffer.concat(parts);
}

export const closeFrame = (code, reason = '') => {
  const p = Buffer.alloc(2 + Buffer.byteLength(reason));
  p.writeUInt16BE(code, 0);
  p.write(reason, 2);
  return frame({ opcode: 8, payload: p });
};

// Reads the server's frames from a socket; `next()` resolves with {fin, rsv, opcode, masked, payload},
// or null once the server has closed the connection.
class FrameReader {
  constructor(socket, initial = Buffer.alloc(0)) {
    this.buf = initial;
    this.ended = false;
    this.waiter = null;
    socket.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.wake(); });
    socket.on('close', () => { this.ended = true; this.wake(); });
    socket.on('error', () => {});
  }
  wake() { if (this.waiter) { const w = this.waiter; this.waiter = null; w(); } }
  parse() {
    const b = this.buf;
    if (b.length < 2) return undefined;
    let n = b[1] & 0x7f, off = 2;
    if (n === 126) { if (b.length < 4) return undefined; n = b.readUInt16BE(2); off = 4; }
    else if (n === 127) { if (b.length < 10) return undefined; n = Number(b.readBigUInt64BE(2)); off = 10; }
    const masked = (b[1] & 0x80) !== 0;
    if (masked) off += 4;
    if (b.length < off + n) return undefined;
    this.buf = b.subarray(off + n);
    return { fin: (b[0] & 0x80) !== 0, rsv: b[0] & 0x70, opcode: b[0] & 0x0f, masked, payload: Buffer.from(b.subarray(off, off + n)) };
  }
  async next(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const f = this.parse();
      if (f) return f;
      if (this.ended) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no frame in time');
      await new Promise((resolve) => {
        const t = setTimeout(() => { this.waiter = null; resolve(); }, left);
        this.waiter = () => { clearTimeout(t); resolve(); };
      });
    }
  }
  // Resolves true when nothing arrives for `ms` (and the connection stays open).
  async quiet(ms) {
    const before = this.buf.length;
    await new Promise((r) => setTimeout(r, ms));
    return this.buf.length === before && !this.ended;
  }
}

// Opens a gateway connection over a plain socket. Resolves with the socket, the response head as
// text, and a frame reader positioned after the head.
export async function rawConnect(port, { request, host = `127.0.0.1:${port}`, fields, extra } = {}) {
  const socket = net.connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const text = request ?? upgradeRequest(host, { fields });
  socket.write(extra ? Buffer.concat([Buffer.from(text), extra]) : text);
  let buf = Buffer.alloc(0);
  const head = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no response head')), 5000);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf('\r\n\r\n');
      if (end >= 0) {
        clearTimeout(timer);
        socket.off('data', onData);
        socket.off('close', onClose);
        const h = buf.subarray(0, end + 4).toString('latin1');
        buf = buf.subarray(end + 4);
        resolve(h);
      }
    };
    const onClose = () => { clearTimeout(timer); resolve(buf.toString('latin1')); };
    socket.on('data', onData);
    socket.on('close', onClose);
  });
  const reader = new FrameReader(socket, buf);
  return { socket, head, reader, send: (b) => socket.write(b) };
}

// A backend service for the relay: `routes` maps a path to a function (req, body) returning
// {status, body, delay, until} or a body text (`until`: a promise the answer waits for). Every
// request is recorded.
export async function startBackend(routes = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const route = routes[req.url] ?? routes['*'];
      let out = route ? route(req, body) : JSON.stringify({ ok: true, method: req.method, path: req.url });
      if (typeof out === 'string') out = { body: out };
      const answer = () => {
        res.writeHead(out.status ?? 200, { 'Content-Type': 'application/json' });
        res.end(out.body);
      };
      if (out.until) out.until.then(answer);
      else if (out.delay) setTimeout(answer, out.delay);
      else answer();
    });
  });
  server.keepAliveTimeout = 60000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    requests,
    env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${port}` },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
