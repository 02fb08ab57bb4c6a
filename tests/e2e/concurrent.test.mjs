// Many pages at once, on every loop thread: relays to a real backend, log requests and file fetches
// in parallel, each reply checked. Short and bounded, so that it also serves as the concurrency run
// of the sanitizer builds (data races, use after free across threads).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import net from 'node:net';
import { isDeepStrictEqual } from 'node:util';
import WebSocket from 'ws';
import { startServer, BUILD } from './lib/server.mjs';
import { startBackend } from './gateway-client.mjs';

const PAGES = 16;
const ROUNDS = 8;

// A gateway connection that sends one request at a time and resolves with each reply's text.
async function page(srv) {
  const ws = new WebSocket(srv.wsUrl);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return {
    ask(payload, timeoutMs = 20000) {
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no reply to ${payload} in time`)), timeoutMs);
        ws.once('message', (data) => { clearTimeout(t); resolve(Buffer.from(data).toString('utf8')); });
        ws.send(payload);
      });
    },
    close: () => new Promise((resolve) => { ws.once('close', resolve); ws.close(); }),
  };
}

test('pages relaying, reading the log and fetching files at once all get their own replies', async () => {
  const logFile = path.join(BUILD, 'testlog', 'messages');
  await fs.mkdir(path.dirname(logFile), { recursive: true });
  let log = '';
  const entries = [];
  for (let i = 0; i < 2000; i++) {
    if (i % 4 === 0) {
      log += `Dec 14 09:27:01 localhost tolmad[42]: entry ${i}\n`;
      entries.push({ id: i, date: 'Dec 14 09:27:01', type: 0, text: `entry ${i}` });
    } else {
      log += `Dec 14 09:27:01 localhost kernel: noise ${i}\n`;
    }
  }
  await fs.writeFile(logFile, log);
  const logReply = JSON.stringify({ controller: 'GET_VQ_LOG', data: entries });

  const big = Buffer.alloc(256 * 1024, 'b');
  const backend = await startBackend({ '*': (req, body) => ({ body: JSON.stringify({ echo: body, path: req.url }), delay: 2 }) });
  const srv = await startServer({
    binary: 'webserver-testlog',
    env: backend.env,
    webRoot: { 'index.html': '<!doctype html><title>entry</title>\n', 'static/big.bin': big, 'static/app.js': 'app();\n' },
  });
  try {
    const pages = await Promise.all(Array.from({ length: PAGES }, () => page(srv)));
    const work = pages.map(async (p, n) => {
      for (let r = 0; r < ROUNDS; r++) {
        const kind = (n + r) % 3;
        if (kind === 0) {
          const data = `page ${n} round ${r}`;
          const reply = JSON.parse(await p.ask(JSON.stringify({ method: 'post', controller: `c${n}`, data })));
          assert.deepEqual(reply, { controller: `c${n}`, echo: data, path: `/c${n}` });
        } else if (kind === 1) {
          assert.equal(await p.ask('{"method":"get","controller":"GET_VQ_LOG"}'), logReply);
        } else {
          const [a, b] = await Promise.all([fetch(`${srv.url}/static/big.bin`), fetch(`${srv.url}/some/route`)]);
          assert.equal(a.status, 200);
          assert.ok(Buffer.from(await a.arrayBuffer()).equals(big));
          assert.equal(b.status, 200);
          assert.match(await b.text(), /<title>entry<\/title>/);
        }
      }
    });
    await Promise.all(work);
    await Promise.all(pages.map((p) => p.close()));
    assert.ok(srv.running);
    let relays = 0;
    for (let n = 0; n < PAGES; n++) for (let r = 0; r < ROUNDS; r++) relays += (n + r) % 3 === 0 ? 1 : 0;
    assert.equal(backend.requests.length, relays, 'each relay reached the backend once');
  } finally {
    await srv.stop();
    await backend.close();
    await fs.rm(logFile, { force: true });
  }
});

// Pages that send a long request as soon as they open, all at once: each one's message is read to
// its end and answered, however its bytes were split between the loop's first read and the rest.
test('many pages sending long requests at once all get their replies', async () => {
  const PAGES_AT_ONCE = 400;
  const backend = await startBackend();
  const srv = await startServer({ env: backend.env });
  const message = JSON.stringify({ method: 'get', controller: 'long', data: 'd'.repeat(64 * 1024) });
  try {
    for (let round = 0; round < 2; round++) {
      const replies = await Promise.all(Array.from({ length: PAGES_AT_ONCE }, () => new Promise((resolve) => {
        const ws = new WebSocket(srv.wsUrl, { perMessageDeflate: false });
        const timer = setTimeout(() => { ws.terminate(); resolve('no reply in time'); }, 20000);
        ws.once('open', () => ws.send(message));
        ws.once('message', (data) => { clearTimeout(timer); ws.close(); resolve(Buffer.from(data).toString('utf8')); });
        ws.once('error', (e) => { clearTimeout(timer); resolve(`error: ${e.message}`); });
      })));
      const expected = JSON.stringify({ controller: 'long', method: 'GET', ok: true, path: '/long' });
      assert.deepEqual(replies.filter((r) => r !== expected), [], `round ${round}: every page answered`);
    }
    assert.ok(srv.running);
  } finally {
    await srv.stop();
    await backend.close();
  }
});

// Kept-alive connections that keep a loop busy are handed to other loops between their requests,
// and come back when the load goes: every answer arrives whole, on the connection that asked.
test('files fetched over many kept-alive connections at once, as the loops hand them on, all arrive whole', async () => {
  const CONNECTIONS = 32;
  const REQUESTS = 150;
  const files = { 'index.html': '<!doctype html><title>entry</title>\n' };
  for (let i = 0; i < 8; i++) files[`static/f${i}.txt`] = `file ${i} `.repeat(100 + i * 37);
  const srv = await startServer({ webRoot: files });
  // One connection: requests one after another, each answer read whole by its Content-Length.
  const connection = (n) => new Promise((resolve) => {
    const s = net.connect(srv.port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let sent = 0;
    let failure = null;
    const timer = setTimeout(() => { failure = `connection ${n}: ${sent} of ${REQUESTS} answered in time`; s.destroy(); }, 60000);
    const ask = () => s.write(`GET /static/f${(n + sent) % 8}.txt HTTP/1.1\r\nHost: x\r\n\r\n`);
    s.on('connect', ask);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        const length = Number(/\r\nContent-Length: (\d+)/i.exec(head)?.[1] ?? -1);
        if (buf.length < end + 4 + length) return;
        const body = buf.subarray(end + 4, end + 4 + length).toString('utf8');
        buf = buf.subarray(end + 4 + length);
        const want = files[`static/f${(n + sent) % 8}.txt`];
        if (!head.startsWith('HTTP/1.1 200 OK\r\n') || body !== want) {
          failure = `connection ${n}, request ${sent}: ${head.split('\r\n')[0]}, ${body.length} bytes`;
          s.destroy();
          return;
        }
        if (++sent === REQUESTS) { s.end(); return; }
        ask();
      }
    });
    s.on('error', (e) => { failure ??= `connection ${n}: ${e.message}`; });
    s.on('close', () => { clearTimeout(timer); resolve(failure ?? (sent === REQUESTS ? null : `connection ${n}: closed after ${sent}`)); });
  });
  try {
    for (let round = 0; round < 2; round++) {
      const failures = (await Promise.all(Array.from({ length: CONNECTIONS }, (_, n) => connection(n)))).filter((f) => f);
      assert.deepEqual(failures, [], `round ${round}`);
    }
    assert.ok(srv.running);
  } finally {
    await srv.stop();
  }
});

// Pages that keep their loop busy are handed to other loops between their messages: every reply
// comes to the page that asked, in order, none lost or doubled.
test('pages relaying and asking back to back, as the loops hand them on, each get their own replies in order', async () => {
  const PAGES_AT_ONCE = 48;
  const ASKS = 60;
  const backend = await startBackend();
  const srv = await startServer({ env: backend.env });
  try {
    const pages = await Promise.all(Array.from({ length: PAGES_AT_ONCE }, () => page(srv)));
    const failures = [];
    await Promise.all(pages.map(async (p, n) => {
      for (let r = 0; r < ASKS; r++) {
        if (r % 2 === 0) {
          const reply = JSON.parse(await p.ask(JSON.stringify({ method: 'get', controller: `p${n}r${r}`, data: '' })));
          if (!isDeepStrictEqual(reply, { controller: `p${n}r${r}`, method: 'GET', ok: true, path: `/p${n}r${r}` })) failures.push(`page ${n} ask ${r}: ${JSON.stringify(reply)}`);
        } else {
          const reply = await p.ask(JSON.stringify({ controller: '', method: '', data: `${r}` }));
          if (reply !== '') failures.push(`page ${n} ask ${r}: ${reply}`);
        }
      }
    }));
    assert.deepEqual(failures, []);
    assert.equal(backend.requests.length, PAGES_AT_ONCE * ASKS / 2, 'each relay reached the backend once');
    await Promise.all(pages.map((p) => p.close()));
    assert.ok(srv.running);
  } finally {
    await srv.stop();
    await backend.close();
  }
});
