// The gateway on "/ws": the handshake as the page's browser meets it, and the request/reply loop
// with a real backend service behind it, driven by the `ws` client and by raw sockets.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import WebSocket from 'ws';
import { startServer, rawExchange, BUILD } from './lib/server.mjs';
import { upgradeRequest, rawConnect, startBackend, frame, SWITCHING } from './gateway-client.mjs';

// Opens a `ws` client and collects its messages; `request(x)` sends x and resolves with the next
// reply as {text, binary}.
async function connect(srv, opts = {}) {
  const ws = new WebSocket(srv.wsUrl, opts);
  const queue = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const m = { data: Buffer.from(data), binary: isBinary, text: Buffer.from(data).toString('utf8') };
    const w = waiters.shift();
    if (w) w(m);
    else queue.push(m);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const next = (timeoutMs = 5000) => {
    if (queue.length) return Promise.resolve(queue.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no reply in time')), timeoutMs);
      waiters.push((m) => { clearTimeout(t); resolve(m); });
    });
  };
  return {
    ws,
    next,
    // Resolves true when no message arrives within `ms`.
    silent: async (ms) => { await new Promise((r) => setTimeout(r, ms)); return queue.length === 0; },
    request: (payload, options) => { ws.send(payload, options); return next(); },
    close: () => new Promise((resolve) => { if (ws.readyState === WebSocket.CLOSED) resolve(); else { ws.once('close', resolve); ws.terminate(); } }),
  };
}

function parseResponse(buf) {
  const text = buf.toString('latin1');
  const end = text.indexOf('\r\n\r\n');
  const [statusLine, ...fieldLines] = text.slice(0, end).split('\r\n');
  const headers = {};
  for (const l of fieldLines) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { statusLine, headers, body: text.slice(end + 4) };
}

describe('gateway handshake', () => {
  let srv;
  before(async () => { srv = await startServer(); });
  after(async () => { await srv.stop(); });

  test('refusals: status, plain-text body, header fields and the logger line', async () => {
    const cases = [
      { name: 'POST', req: { method: 'POST' }, status: '405 Method Not Allowed', body: 'Method Not Allowed\n', error: 'websocket: method not GET' },
      { name: 'no version', req: { fields: { 'Sec-WebSocket-Version': null } }, status: '400 Bad Request', body: 'Bad Request\n', error: 'websocket: version != 13' },
      { name: 'version 8', req: { fields: { 'Sec-WebSocket-Version': '8' } }, status: '400 Bad Request', body: 'Bad Request\n', error: 'websocket: version != 13' },
      { name: 'no connection token', req: { fields: { Connection: 'keep-alive' } }, status: '400 Bad Request', body: 'Bad Request\n', error: "websocket: could not find connection header with token 'upgrade'" },
      { name: 'no upgrade token', req: { fields: { Upgrade: null } }, status: '400 Bad Request', body: 'Bad Request\n', error: "websocket: could not find upgrade header with token 'websocket'" },
      { name: 'foreign origin', req: { fields: { Origin: 'http://evil.example' } }, status: '403 Forbidden', body: 'Forbidden\n', error: 'websocket: origin not allowed' },
      { name: 'origin with other port', req: { fields: { Origin: 'http://127.0.0.1:1' } }, status: '403 Forbidden', body: 'Forbidden\n', error: 'websocket: origin not allowed' },
      { name: 'no key', req: { fields: { 'Sec-WebSocket-Key': null } }, status: '400 Bad Request', body: 'Bad Request\n', error: 'websocket: key missing or blank' },
      { name: 'rebinding host', host: `evil.example:${srv.port}`, req: { fields: { Origin: `http://evil.example:${srv.port}` } }, status: '403 Forbidden', body: 'Forbidden\n', error: 'websocket: host not allowed' },
    ];
    for (const c of cases) {
      const res = parseResponse(await rawExchange(srv.port, upgradeRequest(c.host ?? srv.host, c.req)));
      assert.equal(res.statusLine, `HTTP/1.1 ${c.status}`, c.name);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', c.name);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', c.name);
      assert.equal(res.headers['sec-websocket-version'], '13', c.name);
      assert.equal(res.headers['content-length'], String(c.body.length), c.name);
      assert.ok(res.headers.date, c.name);
      assert.equal(res.body, c.body, c.name);
      const line = await srv.stderr.waitFor(c.error);
      assert.equal(line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''), 'upgrade failed: ' + c.error, c.name);
    }
  });

  test('upgrade without Origin, or with the same origin: the exact 101 and the header line', async () => {
    for (const fields of [{}, { Origin: `http://${'127.0.0.1'}:${srv.port}` }, { Origin: `http://localhost:${srv.port}` }]) {
      const host = fields.Origin?.includes('localhost') ? `localhost:${srv.port}` : srv.host;
      const c = await rawConnect(srv.port, { host, fields: { ...fields, Cookie: 'a=secret', 'X-Two': ['b', 'a'] } });
      assert.equal(c.head, SWITCHING, JSON.stringify(fields));
      c.socket.destroy();
    }
    const line = await srv.stdout.waitFor('WS Header: ');
    assert.match(line, /^WS Header:  map\[Connection:\[Upgrade\] Cookie:\[\*\*\*\] /);
    assert.ok(line.includes(' X-Two:[b a]]'), line);
    assert.ok(!line.includes('secret'), line);
  });

  test('bytes sent before the 101 close the connection without an answer', async () => {
    const buf = await rawExchange(srv.port, Buffer.concat([Buffer.from(upgradeRequest(srv.host)), frame({ payload: 'early' })]));
    assert.equal(buf.length, 0);
    await srv.stderr.waitFor('upgrade failed: websocket: client sent data before handshake is complete');
  });

  test('the `ws` client with extension offer and subprotocol still gets a plain connection', async () => {
    const ws = new WebSocket(srv.wsUrl, ['chat'], { perMessageDeflate: true });
    const upgraded = new Promise((resolve) => ws.once('upgrade', resolve));
    const outcome = new Promise((resolve) => { ws.once('open', () => resolve('open')); ws.once('error', (e) => resolve(e.message)); });
    const res = await upgraded;
    assert.equal(res.headers['sec-websocket-extensions'], undefined);
    assert.equal(res.headers['sec-websocket-protocol'], undefined);
    // A client that asked for a subprotocol gives up on an answer that selects none.
    assert.equal(await outcome, 'Server sent no subprotocol');
    ws.terminate();
  });
});

describe('gateway dispatch', () => {
  let srv, backend;
  let release;
  const hold = new Promise((resolve) => { release = resolve; });
  const routes = {
    '/merge': () => '{"n":1,"controller":"other"}',
    '/cased': () => '{"Controller":"x"}',
    '/nested': () => '{"b":1,"a":{"d":2.50,"c":true},"s":"a<b"}',
    '/null': () => ' null ',
    '/slow': () => ({ body: '{"slow":true}', delay: 300 }),
    '/array': () => '[]',
    '/hold': () => ({ body: '{"held":true}', until: hold }),
    '/large': () => `{"big":"${'x'.repeat(16 * 1024 * 1024)}"}`,
  };
  before(async () => {
    backend = await startBackend(routes);
    srv = await startServer({ env: backend.env });
  });
  after(async () => { await srv.stop(); await backend.close(); });

  test('requests that are not acted on get an empty reply of their own type', async () => {
    const c = await connect(srv);
    const cases = [
      ['not JSON', 'hello', false],
      ['a list', '["get","x"]', false],
      ['empty message', '', false],
      ['binary not JSON', Buffer.from([0xff, 0x00]), true],
      ['no method', '{"controller":"abc"}', false],
      ['no controller', '{"method":"get"}', true],
      ['method not a string', '{"method":7,"controller":"abc"}', false],
      ['browser_close without method', '{"controller":"browser_close"}', false],
      ['GET_VQ_LOG without method', '{"controller":"GET_VQ_LOG"}', false],
      ['trailing comma', '{"method":"get","controller":"abc",}', false],
    ];
    for (const [name, payload, binary] of cases) {
      const reply = await c.request(payload, { binary });
      assert.equal(reply.data.length, 0, name);
      assert.equal(reply.binary, binary, name);
    }
    await c.close();
    assert.ok(srv.running);
    assert.equal(backend.requests.length, 0);
  });

  test('relayed requests come back merged with their controller', async () => {
    const c = await connect(srv);
    const cases = [
      ['plain GET', '{"method":"get","controller":"abc"}', '{"controller":"abc","method":"GET","ok":true,"path":"/abc"}'],
      ['controller replaced', '{"method":"get","controller":"merge"}', '{"controller":"merge","n":1}'],
      ['other case kept beside it', '{"method":"get","controller":"cased"}', '{"Controller":"x","controller":"cased"}'],
      ['keys sorted, numbers and texts rewritten', '{"method":"get","controller":"nested"}', '{"a":{"c":true,"d":2.5},"b":1,"controller":"nested","s":"a\\u003cb"}'],
      ['null reply', '{"method":"get","controller":"null"}', '{"controller":"null"}'],
      ['unknown method', '{"method":"put","controller":"abc"}', '{"controller":"abc"}'],
      ['keys in any case', '{"METHOD":"get","Controller":"merge"}', '{"controller":"merge","n":1}'],
      ['lower-case get_vq_log is relayed', '{"method":"get","controller":"get_vq_log"}', '{"controller":"get_vq_log","method":"GET","ok":true,"path":"/get_vq_log"}'],
    ];
    for (const [name, req, want] of cases) {
      const reply = await c.request(req);
      assert.equal(reply.binary, false, name);
      assert.equal(reply.text, want, name);
    }
    await c.close();
  });

  test('a POST carries the data; a binary request gets a binary reply', async () => {
    const c = await connect(srv);
    backend.requests.length = 0;
    const reply = await c.request(Buffer.from('{"method":"post","controller":"merge","data":"{\\"x\\":1}"}'), { binary: true });
    assert.equal(reply.binary, true);
    assert.equal(reply.text, '{"controller":"merge","n":1}');
    assert.deepEqual(backend.requests.map((r) => [r.method, r.url, r.body, r.headers['content-type']]), [['POST', '/merge', '{"x":1}', 'application/json']]);
    await srv.stdout.waitFor('BackEndRequest Response from back...  {"n":1,"controller":"other"}');
    await c.close();
  });

  test('a reply that fails the JSON-object test gets the error record', async () => {
    const c = await connect(srv);
    const reply = await c.request('{"method":"get","controller":"array"}');
    assert.equal(reply.text, '{"status":{"Code":404,"info":"array"},"error":{"code":404,"message":"not response vq","from":"webserver"}}');
    await srv.stderr.waitFor('BackEndRequest failed: method Get - not json');
    await c.close();
  });

  test('two requests sent without waiting are answered in order', async () => {
    const c = await connect(srv);
    c.ws.send('{"method":"get","controller":"slow"}');
    c.ws.send('{"method":"get","controller":"merge"}');
    assert.equal((await c.next()).text, '{"controller":"slow","slow":true}');
    assert.equal((await c.next()).text, '{"controller":"merge","n":1}');
    await c.close();
  });

  test('what a page sends while its request is relayed is read once the reply has gone', async () => {
    // The second request (or the close) arrives while the server waits for the backend, so the
    // connection is not waiting for input then; after the first reply it must still be seen.
    const c = await connect(srv);
    c.ws.send('{"method":"get","controller":"slow"}');
    await new Promise((r) => setTimeout(r, 100));
    c.ws.send('{"controller":"x"}');
    assert.equal((await c.next()).text, '{"controller":"slow","slow":true}');
    assert.equal((await c.next()).data.length, 0, 'the empty reply to the second request');
    c.ws.send('{"method":"get","controller":"slow"}');
    await new Promise((r) => setTimeout(r, 100));
    const closed = new Promise((r) => c.ws.once('close', (code) => r(code)));
    c.ws.close(1000);
    assert.equal(await closed, 1000, 'the close sent during the relay is answered');
  });

  test('a large relayed reply reaches a page that reads slowly whole, and the page is served on', async () => {
    const c = await connect(srv);
    // The page stops reading while its reply is written: most of it waits for the page.
    c.ws._socket.pause();
    c.ws.send('{"method":"get","controller":"large"}');
    await new Promise((r) => setTimeout(r, 300));
    c.ws._socket.resume();
    const reply = await c.next(10000);
    assert.equal(reply.text, `{"big":"${'x'.repeat(16 * 1024 * 1024)}","controller":"large"}`);
    const binary = await c.request('{"method":"get","controller":"merge"}', { binary: true });
    assert.equal(binary.binary, true, 'a binary request relayed gets a binary reply');
    assert.equal(binary.text, '{"controller":"merge","n":1}');
    await c.close();
  });

  test('many connections are served at once: a held relay holds only its own connection', async () => {
    const held = await connect(srv);
    let slowAnswered = false;
    const slowReply = held.request('{"method":"get","controller":"hold"}').then((r) => { slowAnswered = true; return r; });
    const others = await Promise.all(Array.from({ length: 20 }, () => connect(srv)));
    const replies = await Promise.all(others.map((o, i) => o.request(`{"method":"get","controller":"n${i}"}`)));
    assert.equal(slowAnswered, false, 'the held request is still unanswered');
    replies.forEach((r, i) => assert.equal(r.text, `{"controller":"n${i}","method":"GET","ok":true,"path":"/n${i}"}`));
    release();
    assert.equal((await slowReply).text, '{"controller":"hold","held":true}');
    await Promise.all([held, ...others].map((o) => o.close()));
  });

  test('the page closing with 1001 is answered and logged', async () => {
    const c = await rawConnect(srv.port);
    c.send(Buffer.concat([frame({ opcode: 8, payload: Buffer.from([0x03, 0xe9]) })]));
    const f = await c.reader.next();
    assert.deepEqual([f.opcode, f.fin, f.masked, [...f.payload]], [8, true, false, [0x03, 0xe9]]);
    assert.equal(await c.reader.next(), null, 'the connection is closed');
    const line = await srv.stderr.waitFor('websocket: close 1001');
    assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d read failed: websocket: close 1001 \(going away\)$/);
  });

  test('a vanished page is logged as an abnormal closure', async () => {
    const c = await connect(srv);
    await c.close(); // terminate: no close frame
    await srv.stderr.waitFor(/read failed: websocket: close 1006 \(abnormal closure\): unexpected EOF$/);
  });
});

describe('gateway with the backend down', () => {
  let srv, port;
  before(async () => {
    const b = await startBackend();
    port = b.port;
    await b.close();
    srv = await startServer({ env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${port}` } });
  });
  after(async () => { await srv.stop(); });

  test('the error record, the logger line, and the connection stays usable', async () => {
    const c = await connect(srv);
    for (let i = 0; i < 2; i++) {
      const reply = await c.request('{"method":"get","controller":"abc"}');
      assert.equal(reply.text, '{"status":{"Code":404,"info":"abc"},"error":{"code":404,"message":"not response vq","from":"webserver"}}');
    }
    const line = await srv.stderr.waitFor('BackEndRequest failed:');
    assert.ok(line.includes(`BackEndRequest failed: Get "http://127.0.0.1:${port}/abc": `), line);
    await srv.stdout.waitFor(`Error response from back...  Get "http://127.0.0.1:${port}/abc": `);
    await c.close();
  });
});

describe('gateway log request', () => {
  const logFile = path.join(BUILD, 'testlog', 'messages');
  let srv, backend;
  before(async () => {
    await fs.mkdir(path.dirname(logFile), { recursive: true });
    backend = await startBackend();
    srv = await startServer({ binary: 'webserver-testlog', env: backend.env });
  });
  after(async () => { await srv.stop(); await backend.close(); await fs.rm(logFile, { force: true }); });

  test('missing or empty log: no reply, and the next request is served', async () => {
    const c = await connect(srv);
    await fs.rm(logFile, { force: true });
    c.ws.send('{"method":"get","controller":"GET_VQ_LOG"}');
    assert.ok(await c.silent(300), 'no reply for a missing log');
    await srv.stdout.waitFor('error ReadLines: ');
    await fs.writeFile(logFile, '');
    c.ws.send('{"method":"get","controller":"GET_VQ_LOG"}');
    assert.ok(await c.silent(300), 'no reply for an empty log');
    assert.equal((await c.request('{"method":"get","controller":"x"}')).text, '{"controller":"x","method":"GET","ok":true,"path":"/x"}');
    await c.close();
  });

  test('lines of other programs only: data is null; the daemon lines become entries', async () => {
    const c = await connect(srv);
    await fs.writeFile(logFile, 'Dec 14 09:27:00 localhost kernel: boot\n');
    assert.equal((await c.request('{"method":"get","controller":"GET_VQ_LOG"}')).text, '{"controller":"GET_VQ_LOG","data":null}');
    await fs.writeFile(logFile, 'Dec 14 09:27:00 localhost kernel: boot\nDec 14 09:27:01 localhost tolmad[1234]:  a<b\r\n');
    const reply = await c.request('{"method":"post","controller":"GET_VQ_LOG"}', { binary: true });
    assert.equal(reply.binary, true);
    assert.equal(reply.text, '{"controller":"GET_VQ_LOG","data":[{"id":1,"date":"Dec 14 09:27:01","type":0,"text":"a\\u003cb"}]}');
    await c.close();
  });
});

describe('browser_close', () => {
  test('with a method the process ends at once with status 0 and no reply', async () => {
    const srv = await startServer();
    try {
      const other = await connect(srv);
      const c = await connect(srv);
      const closed = new Promise((resolve) => c.ws.once('close', (code) => resolve(code)));
      let replied = false;
      c.ws.on('message', () => { replied = true; });
      c.ws.send('{"method":"get","controller":"browser_close"}');
      assert.deepEqual(await srv.exited, { code: 0, signal: null });
      assert.equal(await closed, 1006, 'no close frame');
      assert.equal(replied, false);
      await other.close();
    } finally {
      await srv.stop();
    }
  });
});
