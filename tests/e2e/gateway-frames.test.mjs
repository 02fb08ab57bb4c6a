// The gateway's frame layer seen from a raw socket: malformed frames, control frames between
// fragments, the close handshake and the message size bound.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './lib/server.mjs';
import { rawConnect, frame, closeFrame, startBackend, SWITCHING } from './gateway-client.mjs';

const LOGGED = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

describe('gateway frames', () => {
  let srv, backend;
  before(async () => {
    backend = await startBackend({ '/echo': (req, body) => JSON.stringify({ body }) });
    srv = await startServer({ env: backend.env });
  });
  after(async () => { await srv.stop(); await backend.close(); });

  async function open() {
    const c = await rawConnect(srv.port);
    assert.equal(c.head, SWITCHING);
    return c;
  }

  test('protocol errors: close 1002 with the reason, the logger line, the connection closed', async () => {
    const cases = [
      ['unmasked frame', frame({ masked: false, payload: '{}' }), 'incorrect mask flag'],
      ['reserved bit 1', frame({ rsv: 0x40, payload: '{}' }), 'unexpected reserved bits 0x40'],
      ['reserved bits 2 and 3', frame({ rsv: 0x30, payload: '{}' }), 'unexpected reserved bits 0x30'],
      ['opcode 3', frame({ opcode: 3 }), 'unknown opcode 3'],
      ['opcode 11', frame({ opcode: 11 }), 'unknown opcode 11'],
      ['long ping', frame({ opcode: 9, payload: Buffer.alloc(126) }), 'control frame length > 125'],
      ['fragmented ping', frame({ opcode: 9, fin: false, payload: 'x' }), 'control frame not final'],
      ['continuation first', frame({ opcode: 0, payload: 'x' }), 'continuation after final message frame'],
      ['new message inside a fragmented one', Buffer.concat([frame({ fin: false, payload: '{' }), frame({ payload: '}' })]), 'message start before final message frame'],
      ['close code 1005', closeFrame(1005), 'invalid close code'],
      ['close code 999', closeFrame(999), 'invalid close code'],
      ['close reason not UTF-8', frame({ opcode: 8, payload: Buffer.from([0x03, 0xe8, 0xc0, 0xaf]) }), 'invalid utf8 payload in close frame'],
    ];
    for (const [name, bytes, reason] of cases) {
      const c = await open();
      c.send(bytes);
      const f = await c.reader.next();
      assert.equal(f.opcode, 8, name);
      assert.equal(f.masked, false, name);
      assert.equal(f.payload.readUInt16BE(0), 1002, name);
      assert.equal(f.payload.subarray(2).toString(), reason, name);
      assert.equal(await c.reader.next(), null, `${name}: closed`);
      const line = await srv.stderr.waitFor(`read failed: websocket: ${reason}`);
      assert.equal(line.replace(LOGGED, ''), `read failed: websocket: ${reason}`, name);
    }
  });

  test('close codes and reasons are answered with the code alone and logged with their text', async () => {
    const cases = [
      [closeFrame(1000), [0x03, 0xe8], 'websocket: close 1000 (normal)'],
      [closeFrame(1001, 'tab closed'), [0x03, 0xe9], 'websocket: close 1001 (going away): tab closed'],
      [closeFrame(4000), [0x0f, 0xa0], 'websocket: close 4000'],
      [frame({ opcode: 8 }), [], 'websocket: close 1005 (no status)'],
    ];
    for (const [bytes, answer, text] of cases) {
      const c = await open();
      c.send(bytes);
      const f = await c.reader.next();
      assert.deepEqual([f.opcode, [...f.payload]], [8, answer], text);
      assert.equal(await c.reader.next(), null);
      const line = await srv.stderr.waitFor(new RegExp(`read failed: ${text.replace(/[()]/g, '\\$&')}$`));
      assert.match(line, LOGGED);
    }
  });

  test('a ping between fragments is answered; the joined message is relayed', async () => {
    const c = await open();
    const req = Buffer.from('{"method":"post","controller":"echo","data":"fragmented"}');
    c.send(Buffer.concat([
      frame({ fin: false, payload: req.subarray(0, 10) }),
      frame({ opcode: 9, payload: 'are you there' }),
      frame({ opcode: 0, fin: false, payload: req.subarray(10, 20) }),
      frame({ opcode: 10, payload: 'unsolicited' }),
      frame({ opcode: 0, payload: req.subarray(20) }),
    ]));
    const pong = await c.reader.next();
    assert.deepEqual([pong.opcode, pong.fin, pong.payload.toString()], [10, true, 'are you there']);
    const reply = await c.reader.next();
    assert.deepEqual([reply.opcode, reply.fin, reply.masked], [1, true, false]);
    assert.equal(reply.payload.toString(), '{"body":"fragmented","controller":"echo"}');
    c.socket.destroy();
  });

  test('reply frames use the three length forms', async () => {
    const c = await open();
    for (const n of [10, 200, 70000]) {
      const data = 'x'.repeat(n);
      c.send(frame({ payload: JSON.stringify({ method: 'post', controller: 'echo', data }) }));
      const f = await c.reader.next();
      assert.equal(f.payload.toString(), JSON.stringify({ body: data, controller: 'echo' }));
    }
    c.socket.destroy();
  });

  test('frames cut into single bytes make the same request', async () => {
    const c = await open();
    const bytes = frame({ payload: '{"method":"get","controller":"bytes"}' });
    for (const b of bytes) {
      c.send(Buffer.from([b]));
      await new Promise((r) => setImmediate(r));
    }
    const f = await c.reader.next();
    assert.equal(f.payload.toString(), '{"controller":"bytes","method":"GET","ok":true,"path":"/bytes"}');
    c.socket.destroy();
  });

  test('requests in many fragments of any size come out whole', async () => {
    const request = (n) => Buffer.from(JSON.stringify({ method: 'post', controller: 'echo', data: 'd'.repeat(n) }));
    // Cuts a request into fragments whose sizes follow `sizes` in turn.
    const fragments = (req, sizes) => {
      const out = [];
      for (let at = 0, i = 0; at < req.length; i++) {
        const n = Math.min(sizes[i % sizes.length], req.length - at);
        out.push(frame({ opcode: at === 0 ? 1 : 0, fin: at + n === req.length, payload: req.subarray(at, at + n) }));
        at += n;
      }
      return Buffer.concat(out);
    };
    const rows = [
      ['3,000 one-byte fragments', request(2950), [1]],
      ['300 KiB in fragments of 1 byte to 70 KiB', request(300 * 1024), [1, 7, 16 * 1024 + 3, 125, 70 * 1024, 65536]],
      ['1 MiB in one frame', request(1024 * 1024), [Infinity]],
    ];
    const c = await open();
    for (const [name, req, sizes] of rows) {
      c.send(fragments(req, sizes));
      const f = await c.reader.next(10000);
      const { data } = JSON.parse(req.toString());
      assert.equal(f.payload.toString(), JSON.stringify({ body: data, controller: 'echo' }), name);
    }
    c.socket.destroy();
  });

  test('a message above 32 MiB is refused with close 1009', async () => {
    const c = await open();
    // Only the header is sent: the bound applies before the payload is read.
    c.send(frame({ opcode: 2, length: 32 * 1024 * 1024 + 1 }).subarray(0, 14));
    const f = await c.reader.next();
    assert.deepEqual([f.opcode, [...f.payload]], [8, [0x03, 0xf1]]);
    assert.equal(await c.reader.next(), null);
    await srv.stderr.waitFor(/read failed: websocket: read limit exceeded$/);
  });

  test('a message of exactly 32 MiB is taken', async () => {
    const c = await open();
    const size = 32 * 1024 * 1024;
    const prefix = '{"method":"post","controller":"size","data":"';
    const body = Buffer.alloc(size, 0x61);
    body.write(prefix, 0);
    body.write('"}', size - 2);
    c.send(frame({ opcode: 2, payload: body }));
    const f = await c.reader.next(20000);
    assert.equal(f.opcode, 2);
    assert.equal(f.payload.toString(), '{"controller":"size","method":"POST","ok":true,"path":"/size"}');
    c.socket.destroy();
  });

  test('pings whose pongs are not read: the pong write failure ends the read, nothing is read or written after it', async () => {
    const c = await open();
    const payload = Buffer.alloc(125, 0x70);
    const pings = Buffer.concat(Array.from({ length: 500 }, () => frame({ opcode: 9, payload })));
    c.socket.pause();  // the page never reads the pongs
    // Pings until the server stops reading them (its pong has not gone out and it waits).
    let jammed = false;
    for (let i = 0; i < 400 && !jammed; i++) {
      if (c.socket.write(pings)) continue;
      jammed = await new Promise((resolve) => {
        const t = setTimeout(() => { c.socket.off('drain', onDrain); resolve(true); }, 700);
        const onDrain = () => { clearTimeout(t); resolve(false); };
        c.socket.once('drain', onDrain);
      });
    }
    assert.ok(jammed, 'the server kept taking pings');
    c.send(frame({ payload: '{"method":"post","controller":"after-pings","data":"x"}' }));
    const line = await srv.stderr.waitFor(/read failed: write tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i\/o timeout$/);
    assert.match(line, LOGGED);
    // What the page gets once it reads: whole pongs, at most one cut short at the very end, then
    // the end of the connection.
    c.socket.resume();
    let pongs = 0;
    for (;;) {
      const f = await c.reader.next(10000);
      if (f === null) break;
      assert.deepEqual([f.opcode, f.fin, f.masked, f.payload.equals(payload)], [10, true, false, true], `frame ${pongs}`);
      pongs++;
    }
    // No count of whole pongs is required: the server's close of a socket holding unread pings
    // resets it, and a reset may discard what the page had not read yet.
    assert.ok(c.reader.buf.length < 2 + 125, `a torn pong of ${c.reader.buf.length} bytes at most`);
    if (c.reader.buf.length > 0) assert.deepEqual([...c.reader.buf.subarray(0, 2)].slice(0, c.reader.buf.length), [0x8a, 125].slice(0, c.reader.buf.length));
    assert.equal(backend.requests.filter((r) => r.url === '/after-pings').length, 0, 'the request after the pings was relayed');
    assert.equal(srv.stderr.lines.filter((l) => l.includes('write failed:')).length, 0);
  });

  test('an end inside a frame is an abnormal closure', async () => {
    const c = await open();
    c.send(frame({ payload: '{"method":"get","controller":"x"}' }).subarray(0, 9));
    await new Promise((r) => setTimeout(r, 50));
    c.socket.end();
    await srv.stderr.waitFor(/read failed: websocket: close 1006 \(abnormal closure\): unexpected EOF$/);
    assert.equal(await c.reader.next(), null);
  });
});
