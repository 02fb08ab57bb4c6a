// A backend service for relay tests: answers fixed JSON texts by path and records every request
// it receives (method, URL, header fields, body). Prints {"port":N} on its first output line.
//
//   node backend.mjs [port]            plain HTTP/1.1 on 127.0.0.1
//   node backend.mjs --tls CERT KEY    HTTPS with HTTP/2 offered (HTTP/1.1 allowed) on 127.0.0.1
//
// Control paths (not recorded): /_requests (the records), /_reset, /_stats ({"open": sockets}).
import http from 'node:http';
import http2 from 'node:http2';
import fs from 'node:fs';
import zlib from 'node:zlib';

const args = process.argv.slice(2);
const tls = args[0] === '--tls';
const records = [];
const sockets = new Set();

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

// A body of `size` bytes (or endless): {"a":" then spaces, then "} to close it when it ends. Written
// as fast as the client reads, in 1 MiB pieces; gzip-encoded when the header says so.
function stream(res, size, headers) {
  res.writeHead(200, { 'Content-Type': 'application/json', ...headers });
  const gzip = headers['Content-Encoding'] === 'gzip';
  const out = gzip ? zlib.createGzip({ level: 9 }) : res;
  if (gzip) out.pipe(res);
  const piece = Buffer.alloc(1 << 20, 0x20);
  let left = size - 8;
  out.write('{"a":"');
  const more = () => {
    while (left > 0) {
      const n = Math.min(left, piece.length);
      left -= n;
      if (!out.write(n === piece.length ? piece : piece.subarray(0, n))) return out.once('drain', more);
    }
    out.end('"}');
  };
  res.on('close', () => { left = 0; if (gzip) out.destroy(); });
  more();
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://backend.invalid');
  const path = url.pathname;
  if (path === '/_requests') return send(res, 200, JSON.stringify(records));
  if (path === '/_reset') { records.length = 0; return send(res, 200, '{}'); }
  if (path === '/_stats') return send(res, 200, JSON.stringify({ open: sockets.size }));
  records.push({ method: req.method, url: req.url, httpVersion: req.httpVersion, headers: req.headers, body });

  let m;
  if (path === '/hang') return; // takes the request and never answers
  if (path === '/close') return req.socket.destroy(); // no answer head at all
  // Answer heads no client can read, written as raw bytes.
  if (path.startsWith('/raw/')) {
    const heads = {
      'status-line': 'HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\n{}',
      http2: 'HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}',
      'minus-length': 'HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}',
      'plus-length': 'HTTP/1.1 200 OK\r\nContent-Length: +7\r\n\r\n{"a":1}',
    };
    return req.socket.end(heads[path.slice(5)] ?? 'nonsense\r\n\r\n');
  }
  if (path === '/partial') {
    // Announces 100 bytes and breaks off after a complete JSON object.
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '100' });
    res.write('{"partial":true}');
    return setTimeout(() => req.socket.destroy(), 50);
  }
  if (path === '/gzip') {
    const gz = zlib.gzipSync(Buffer.from('{"gzipped":true,"acceptEncoding":' + JSON.stringify(req.headers['accept-encoding'] ?? null) + '}'));
    return send(res, 200, gz, { 'Content-Encoding': 'gzip' });
  }
  if ((m = path.match(/^\/status\/(\d+)$/))) return send(res, Number(m[1]), '{"status":' + m[1] + '}');
  if (path === '/null') return send(res, 200, ' \t null \r\n');
  if (path === '/array') return send(res, 200, '[]');
  if (path === '/empty') return send(res, 200, '');
  if (path === '/multiline') return send(res, 200, '{\n  "a": 1\n}');
  if ((m = path.match(/^\/slow\/(\d+)$/))) return setTimeout(() => send(res, 200, '{"slow":true}'), Number(m[1]));
  // /redirect/N: N redirect answers in a row (302, relative Location), then a JSON answer.
  if ((m = path.match(/^\/redirect\/(\d+)$/))) {
    const n = Number(m[1]);
    if (n === 0) return send(res, 200, '{"redirected":true}');
    return send(res, 302, '', { Location: '/redirect/' + (n - 1) });
  }
  // /code/C?to=URL: one redirect answer with status C and the Location given.
  if ((m = path.match(/^\/code\/(\d+)$/))) return send(res, Number(m[1]), '', { Location: url.searchParams.get('to') });
  if (path === '/nolocation') return send(res, 302, '{"nolocation":true}');
  // Hostile answers. /big/N: a JSON object of N bytes, sent in pieces. /gzipbomb/N: a gzip body
  // that decodes to N bytes ({"a":" then spaces...). /endless: a body that never ends. /deep/N: an
  // object nested N levels. /invalid: an object cut off.
  if ((m = path.match(/^\/big\/(\d+)$/))) return stream(res, Number(m[1]), {});
  if ((m = path.match(/^\/gzipbomb\/(\d+)$/))) return stream(res, Number(m[1]), { 'Content-Encoding': 'gzip' });
  if (path === '/endless') return stream(res, Infinity, {});
  if ((m = path.match(/^\/deep\/(\d+)$/))) {
    const n = Number(m[1]);
    return send(res, 200, '{"a":'.repeat(n) + '{}' + '}'.repeat(n));
  }
  if (path === '/invalid') return send(res, 200, '{"a":');
  if ((m = path.match(/^\/drip\/(\d+)$/))) {
    // A slow drip: {"drip":" then one blank every 100 ms for the given seconds, then "} to close it.
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('{"drip":"');
    let left = Number(m[1]) * 10;
    const t = setInterval(() => {
      if (--left > 0) return res.write(' ');
      clearInterval(t);
      res.end('"}');
    }, 100);
    res.on('close', () => clearInterval(t));
    return;
  }
  return send(res, 200, JSON.stringify({ ok: true, method: req.method, path: req.url, httpVersion: req.httpVersion }));
}

function onRequest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
}

let server;
if (tls) {
  server = http2.createSecureServer({ cert: fs.readFileSync(args[1]), key: fs.readFileSync(args[2]), allowHTTP1: true }, onRequest);
} else {
  server = http.createServer(onRequest);
  server.keepAliveTimeout = 600000;
  server.headersTimeout = 0;
  server.requestTimeout = 0;
}
server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
server.on('secureConnection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
server.listen(tls ? 0 : Number(args[0] ?? 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
