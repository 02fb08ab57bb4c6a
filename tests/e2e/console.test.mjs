// Standard output that nobody reads (a paused terminal, a stopped pager, a stuck log collector):
// only the connections that print wait for it. An open page's relay and /static/ files are still
// answered; when the output is read again every line comes out whole, and a page that ends the
// process has the queued lines written first. Real peers: the recording backend and the `ws` client.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer } from './lib/server.mjs';
import { startPeer } from './lib/peer.mjs';
import { openGateway as open, ask as request } from './lib/gateway.mjs';

// GET on a connection of its own; resolves with [status, body].
function get(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve([res.statusCode, body]));
    });
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('standard output that nobody reads', () => {
  // Each "/" request prints a header line of about 8 KiB: together far more than the pipe, the
  // reader's buffer and the server's queue hold.
  const PRINTERS = 100;
  const FILLER = 'v'.repeat(8000);
  let backend;
  let srv;

  before(async () => {
    backend = await startPeer('backend.mjs');
    srv = await startServer({
      webRoot: { 'index.html': '<!doctype html><title>entry</title>\n', 'static/app.js': 'console.log(1)\n' },
      env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` },
    });
    await srv.stdout.waitFor('Server is listening...');
  });
  after(async () => {
    await srv?.stop();
    backend?.stop();
  });

  // Starts `count` printing requests; `answered` collects the numbers of those answered so far.
  function print(from, count, answered) {
    const all = [];
    for (let i = from; i < from + count; i++) {
      const p = get(srv.port, `/?n=${i}`, { 'X-Filler': `${i} ${FILLER} ${i}` });
      p.then(([status]) => { if (status === 200) answered.add(i); }, () => {});
      all.push(p);
    }
    return all;
  }

  // The header lines seen so far, each checked whole, by request number.
  function headerLines() {
    const seen = new Map();
    for (const line of srv.stdout.lines.filter((l) => l.startsWith('!!! / Header: '))) {
      const m = line.match(/X-Filler:\[(\d+) (v+) (\d+)\]/);
      assert.ok(m, `torn or mixed line: ${line.slice(0, 120)}…${line.slice(-120)}`);
      assert.equal(m[1], m[3], 'mixed line');
      assert.equal(m[2], FILLER, 'torn line');
      assert.ok(!seen.has(Number(m[1])), `line ${m[1]} came out twice`);
      seen.set(Number(m[1]), line);
    }
    return seen;
  }

  test('only the printing connections wait; every line comes out whole once read', async () => {
    const page = await open(srv.wsUrl);
    await srv.stdout.waitFor('WS Header: ');
    srv.proc.stdout.pause();
    try {
      const answered = new Set();
      const printers = print(0, PRINTERS, answered);
      // Time to fill the pipe: some printers now wait for room for their line.
      await sleep(1500);
      assert.ok(answered.size < PRINTERS, `all ${PRINTERS} printing requests were answered: the output never filled`);

      // The open page's relay and a static file do not print: they are answered meanwhile.
      const reply = await request(page, { method: 'get', controller: 'json', data: '' });
      assert.equal(reply.controller, 'json');
      assert.equal(reply.ok, true);
      const [status, body] = await get(srv.port, '/static/app.js');
      assert.equal(status, 200);
      assert.equal(body, 'console.log(1)\n');
      assert.ok(answered.size < PRINTERS, 'the output was read meanwhile');

      srv.proc.stdout.resume();
      await Promise.all(printers);
      assert.equal(answered.size, PRINTERS);
      await srv.stdout.waitFor(`X-Filler:[${PRINTERS - 1} `);
      const deadline = Date.now() + 10000;
      while (headerLines().size < PRINTERS && Date.now() < deadline) await sleep(50);
      assert.equal(headerLines().size, PRINTERS);
    } finally {
      srv.proc.stdout.resume();
      page.terminate();
    }
  });

  test('a page that ends the process has the queued lines written first', async () => {
    const page = await open(srv.wsUrl);
    srv.proc.stdout.pause();
    const answered = new Set();
    const printers = print(PRINTERS, PRINTERS, answered);
    await sleep(1500);
    // Every request answered by now had its line taken: those lines must come out before the end.
    const before = new Set(answered);
    assert.ok(before.size < PRINTERS, 'the output never filled');
    page.send(JSON.stringify({ method: 'get', controller: 'browser_close', data: '' }));
    await sleep(500);
    assert.equal(srv.running, true, 'the process ended with lines still queued');

    srv.proc.stdout.resume();
    assert.deepEqual(await srv.exited, { code: 0, signal: null });
    await Promise.allSettled(printers);
    await sleep(100);
    const seen = headerLines();
    for (const n of before) assert.ok(seen.has(n), `line of answered request ${n} lost at the end`);
  });
});
