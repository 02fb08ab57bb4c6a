// What no client may do to the server: long header fields, odd Connection lists, request smuggling
// shapes, and a WebSocket message past the read limit. Raw sockets throughout.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer } from './lib/server.mjs';
import { upgradeRequest, rawConnect, frame } from './gateway-client.mjs';

const CSS = 'body{color:red}\n';
const HEAD_LIMIT = 1024 * 1024 + 4096;

// Sends bytes and collects the answer until the server closes (closed: true) or goes quiet.
function exchange(port, bytes, { quietMs = 500, timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let closed = false, reset = false;
    const s = net.connect(port, '127.0.0.1');
    let quiet;
    const finish = () => {
      clearTimeout(quiet);
      clearTimeout(overall);
      s.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed, reset });
    };
    const overall = setTimeout(finish, timeoutMs);
    s.on('connect', () => { s.write(bytes); quiet = setTimeout(finish, quietMs); });
    s.on('data', (d) => { chunks.push(d); clearTimeout(quiet); quiet = setTimeout(finish, quietMs); });
    s.on('end', () => { closed = true; finish(); });
    s.on('error', (e) => { reset = e.code === 'ECONNRESET'; closed = true; finish(); });
  });
}

const statuses = (text) => text.match(/HTTP\/1\.1 \d{3}/g) ?? [];

describe('hardening', () => {
  let srv;
  before(async () => {
    srv = await startServer({ webRoot: { 'index.html': 'entry', 'static/x.css': CSS } });
  });
  after(async () => {
    await srv.stop();
  });

  async function stillServing() {
    assert.ok(srv.running, 'the server process ended');
    const res = await fetch(`${srv.url}/static/x.css`);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), CSS);
  }

  test('long field names and values are read up to the head limit; over it 431', async () => {
    const start = `GET /static/x.css HTTP/1.1\r\nHost: ${srv.host}\r\nConnection: close\r\n`;
    // A value that makes the whole head exactly `total` bytes long.
    const fill = (total) => 'a'.repeat(total - Buffer.byteLength(`${start}X-Big: \r\n\r\n`));
    const cases = [];
    for (const n of [64 * 1024 - 1, 64 * 1024, 512 * 1024]) {
      cases.push({ name: `value of ${n}`, head: `${start}X-Big: ${'a'.repeat(n)}\r\n\r\n`, status: 200 });
      cases.push({ name: `name of ${n}`, head: `${start}${'N'.repeat(n)}: v\r\n\r\n`, status: 200 });
    }
    cases.push({ name: 'head at the limit', head: `${start}X-Big: ${fill(HEAD_LIMIT)}\r\n\r\n`, status: 200 });
    cases.push({ name: 'value just over the limit', head: `${start}X-Big: ${fill(HEAD_LIMIT + 1)}\r\n\r\n`, status: 431 });
    cases.push({ name: 'name just over the limit', head: `${start}${'N'.repeat(HEAD_LIMIT)}: v\r\n\r\n`, status: 431 });
    for (const c of cases) {
      const res = await exchange(srv.port, c.head);
      assert.deepEqual(statuses(res.text), [`HTTP/1.1 ${c.status}`], c.name);
      if (c.status === 200) assert.ok(res.text.endsWith(`\r\n\r\n${CSS}`), c.name);
      else assert.ok(res.text.endsWith('\r\n\r\n431 Request Header Fields Too Large'), c.name);
      assert.ok(res.closed && !res.reset, `${c.name}: closed without a reset`);
      await stillServing();
    }
  });

  test('Connection lists the upgrade cannot read: refused on /ws, served on a file path', async () => {
    for (const value of ['foo bar, upgrade', '"upgrade"', 'upgrade;x']) {
      const refused = await exchange(srv.port, upgradeRequest(srv.host, { fields: { Connection: value } }));
      assert.match(refused.text, /^HTTP\/1\.1 400 Bad Request\r\n/, value);
      assert.ok(refused.text.endsWith('\r\n\r\nBad Request\n'), value);
      for (const line of ['Content-Type: text/plain; charset=utf-8', 'X-Content-Type-Options: nosniff', 'Sec-Websocket-Version: 13']) {
        assert.ok(refused.text.includes(`\r\n${line}\r\n`), `${value}: ${line}`);
      }
      await srv.stderr.waitFor(/upgrade failed: websocket: could not find connection header with token 'upgrade'$/);

      // On a file path the request is served, and the connection is kept alive.
      const one = `GET /static/x.css HTTP/1.1\r\nHost: ${srv.host}\r\nConnection: ${value}\r\n\r\n`;
      const served = await exchange(srv.port, one + one);
      assert.deepEqual(statuses(served.text), ['HTTP/1.1 200', 'HTTP/1.1 200'], value);
      assert.equal(served.text.split(CSS).length - 1, 2, value);
    }
    const lines = srv.logLines().filter((l) => l === "upgrade failed: websocket: could not find connection header with token 'upgrade'");
    assert.equal(lines.length, 3);
  });

  test('smuggling shapes are refused and the connection closes; what follows is never answered', async () => {
    const second = `GET /static/x.css HTTP/1.1\r\nHost: ${srv.host}\r\n\r\n`;
    const post = (fields, body = '') => `POST /static/x.css HTTP/1.1\r\nHost: ${srv.host}\r\n${fields}\r\n${body}`;
    const cases = [
      { name: 'Content-Length with chunked', req: post('Content-Length: 5\r\nTransfer-Encoding: chunked\r\n', '0\r\n\r\n'), status: 400 },
      { name: 'Content-Length 0 with xchunked', req: post('Content-Length: 0\r\nTransfer-Encoding: xchunked\r\n'), status: 400 },
      { name: 'xchunked alone', req: post('Transfer-Encoding: xchunked\r\n'), status: 400 },
      { name: 'chunked, identity', req: post('Transfer-Encoding: chunked, identity\r\n', '0\r\n\r\n'), status: 400 },
      { name: 'chunked twice', req: post('Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n', '0\r\n\r\n'), status: 400 },
      { name: 'gzip, chunked', req: post('Transfer-Encoding: gzip, chunked\r\n', '0\r\n\r\n'), status: 501 },
      { name: 'two Content-Lengths', req: post('Content-Length: 3\r\nContent-Length: 0\r\n', 'abc'), status: 400 },
      { name: 'obs-fold', req: post('X-A: a\r\n b\r\nContent-Length: 0\r\n'), status: 400 },
      { name: 'obs-fold of Transfer-Encoding', req: post('Transfer-Encoding:\r\n chunked\r\n', '0\r\n\r\n'), status: 400 },
      { name: 'bare LF', req: `GET /static/x.css HTTP/1.1\nHost: ${srv.host}\n\n`, status: 400 },
      { name: 'NUL in a field', req: post('X-A: a\0b\r\nContent-Length: 0\r\n'), status: 400 },
      { name: 'chunk size of 2^63', req: post('Transfer-Encoding: chunked\r\n', '8000000000000000\r\n'), status: 400 },
      { name: 'chunk size of 2^72', req: post('Transfer-Encoding: chunked\r\n', 'ffffffffffffffffff\r\n'), status: 400 },
      { name: 'space before the colon', req: post('Content-Length : 0\r\n'), status: 400 },
    ];
    for (const c of cases) {
      const res = await exchange(srv.port, c.req + second);
      assert.deepEqual(statuses(res.text), [`HTTP/1.1 ${c.status}`], `${c.name}: ${res.text}`);
      assert.ok(res.closed, `${c.name}: the connection stays open`);
      assert.ok(!res.text.includes(CSS), `${c.name}: the bytes after it were answered`);
    }
    await stillServing();
  });

  test('a body that cannot be skipped in time ends the connection after the answer, without waiting', async () => {
    const cases = [
      { name: 'chunk of 2^63 - 1', body: '7fffffffffffffff\r\nabc' },
      { name: 'chunks past 256 KiB', body: `40001\r\n${'a'.repeat(1000)}` },
    ];
    for (const c of cases) {
      const res = await exchange(srv.port, `POST /static/x.css HTTP/1.1\r\nHost: ${srv.host}\r\nTransfer-Encoding: chunked\r\n\r\n${c.body}`, { quietMs: 3000 });
      assert.deepEqual(statuses(res.text), ['HTTP/1.1 200'], c.name);
      assert.match(res.text, /\r\nConnection: close\r\n/, c.name);
      assert.ok(res.closed, c.name);
    }
  });

  test('a message past the read limit gets its 1009 close frame, not a reset', async () => {
    const c = await rawConnect(srv.port);
    let reset = false;
    c.socket.on('error', (e) => { if (e.code === 'ECONNRESET' || e.code === 'EPIPE') reset = true; });
    c.send(frame({ opcode: 2, payload: Buffer.alloc(32 * 1024 * 1024 + 1, 0x61) }));
    const f = await c.reader.next(10000);
    assert.ok(f, 'the connection ended without a close frame');
    assert.deepEqual([f.opcode, [...f.payload]], [8, [0x03, 0xf1]]);
    assert.equal(await c.reader.next(10000), null);
    assert.equal(reset, false);
    await srv.stderr.waitFor(/read failed: websocket: read limit exceeded$/);
    await stillServing();
  });
});
