// What request heads may cost the server: a head of a megabyte of tiny fields is answered, and heads
// beyond their first 16 KiB share one budget for the whole process: while other connections hold
// it with unfinished heads, a large head is refused with 431 and its connection closed, a small head
// is still answered, and once they leave the budget is whole again. Raw sockets throughout.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer } from './lib/server.mjs';

const MiB = 1024 * 1024;
const CSS = 'body{color:red}\n';
// Unfinished heads of a megabyte each: more than the budget of 64 MiB together.
const HOLDERS = 72;

// One connection: sends `bytes`, records the answer's status and whether the server closed it.
function connect(port, bytes) {
  const c = { status: null, closed: false, text: '' };
  c.sock = net.connect(port, '127.0.0.1');
  c.done = new Promise((resolve) => {
    c.sock.on('connect', () => c.sock.write(bytes));
    c.sock.on('data', (d) => {
      c.text += d.toString('latin1');
      c.status ??= Number(c.text.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 0) || null;
    });
    c.sock.on('end', () => { c.closed = true; c.sock.destroy(); resolve(); });
    c.sock.on('close', () => { c.closed = true; resolve(); });
    c.sock.on('error', () => {});
  });
  return c;
}

// Sends a head and waits for the complete answer to it (the head asks to close after it).
async function ask(port, head, timeoutMs = 30000) {
  const c = connect(port, head);
  const timer = setTimeout(() => c.sock.destroy(), timeoutMs);
  await c.done;
  clearTimeout(timer);
  return c;
}

const until = async (cond, timeoutMs = 30000) => {
  for (const end = Date.now() + timeoutMs; Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
    if (cond()) return;
  }
  assert.fail('timed out');
};

describe('request head limits', () => {
  let srv;
  before(async () => {
    srv = await startServer({ webRoot: { 'index.html': 'entry', 'static/x.css': CSS } });
  });
  after(async () => {
    await srv.stop();
  });

  test('heads within the limit, alone and while others hold the head budget', async () => {
    const start = (path) => `GET ${path} HTTP/1.1\r\nHost: ${srv.host}\r\nConnection: close\r\n`;
    const tinyFields = 'a:\r\n'.repeat((MiB - 100) / 4);
    const large = (path) => `${start(path)}X-Big: ${'b'.repeat(MiB)}\r\n\r\n`;
    let holders = [];
    const rows = [
      { name: 'a head of a megabyte of tiny fields', head: `${start('/')}${tinyFields}\r\n`, status: 200 },
      { name: 'a head of a megabyte, alone', head: large('/static/x.css'), status: 200 },
      { name: 'a head of a megabyte while the budget is taken', pressure: true, status: 431, closed: true },
      { name: 'a small head while the budget is taken', head: `${start('/static/x.css')}X: ${'s'.repeat(8000)}\r\n\r\n`, status: 200 },
      { name: 'a head of a megabyte once the holders left', release: true, head: large('/static/x.css'), status: 200 },
    ];
    try {
      for (const row of rows) {
        if (row.release) {
          for (const h of holders) h.sock.destroy();
          holders = [];
          // The server sees them go on its next read; a moment later the budget is whole again.
          await new Promise((r) => setTimeout(r, 300));
        }
        let got;
        if (row.pressure) {
          // Every holder sends a megabyte of one field and stops before the line ends: those the
          // budget has no room for are the large heads refused.
          const unfinished = `${start('/static/x.css')}X-Hold: ${'h'.repeat(MiB)}`;
          holders = Array.from({ length: HOLDERS }, () => connect(srv.port, unfinished));
          await until(() => holders.some((h) => h.status !== null));
          got = holders.find((h) => h.status !== null);
          await got.done;
          assert.ok(holders.filter((h) => !h.closed).length > 40, 'most holders are kept waiting');
        } else {
          got = await ask(srv.port, row.head);
        }
        assert.equal(got.status, row.status, row.name);
        if (row.closed) assert.ok(got.closed, `${row.name}: the connection closes`);
        if (row.status === 431) assert.match(got.text, /\r\n\r\n431 Request Header Fields Too Large$/, row.name);
        if (row.status === 200 && row.head.includes('x.css')) assert.ok(got.text.endsWith(CSS), row.name);
      }
    } finally {
      for (const h of holders) h.sock.destroy();
    }
    assert.ok(srv.running, 'the server process ended');
  });
});
