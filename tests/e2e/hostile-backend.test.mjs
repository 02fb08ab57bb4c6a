// A hostile backend behind the built server: bodies past the bound (1 GiB, a gzip bomb, a body that
// never ends), a reset in the middle of a body, 100 redirects, invalid and too deeply nested JSON.
// Each page gets its one reply (the error record where the relay fails), the server goes on
// serving, and its memory stays bounded (peak resident size read from /proc, as a bound only).
// Then pages that vanish while their relays are under way.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer } from './lib/server.mjs';
import { startPeer } from './lib/peer.mjs';
import { openGateway, ask } from './lib/gateway.mjs';

const GiB = 1024 * 1024 * 1024;

let opened = 0;  // gateway connections this suite has opened

function open(url) {
  opened++;
  return openGateway(url, { maxPayload: 64 * 1024 * 1024 });
}

function request(ws, payload, timeoutMs = 60000) {
  return ask(ws, payload, { timeoutMs, text: true });
}

async function until(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function peakRssMiB(pid) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

const errorRecord = (controller) =>
  JSON.stringify({ status: { Code: 404, info: controller }, error: { code: 404, message: 'not response vq', from: 'webserver' } });

describe('hostile backend', () => {
  let backend;
  let srv;
  let base;

  before(async () => {
    backend = await startPeer('backend.mjs');
    base = `http://127.0.0.1:${backend.port}`;
    srv = await startServer({ env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` } });
  });
  after(async () => {
    await srv?.stop();
    backend?.stop();
  });

  test('bodies past 256 MiB fail the relay with the error record; memory stays bounded', async () => {
    const ws = await open(srv.wsUrl);
    try {
      for (const controller of [`big/${GiB}`, `gzipbomb/${GiB}`, 'endless']) {
        const reply = await request(ws, { method: 'get', controller, data: '' });
        assert.equal(reply, errorRecord(controller), controller);
        const cause = `Get "${base}/${controller}": reply body larger than 256 MiB`;
        await srv.stderr.waitFor(`BackEndRequest failed: ${cause}`);
        await srv.stdout.waitFor(`Error response from back...  ${cause}`);
      }
      // The server goes on relaying.
      assert.equal(await request(ws, { method: 'get', controller: 'multiline', data: '' }), '{"a":1,"controller":"multiline"}');
    } finally {
      ws.terminate();
    }
    const peak = await peakRssMiB(srv.pid);
    // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB, and shadow memory
    // adds an eighth: the bound still tells 256 MiB from the gigabytes an unbounded body would take.
    const bound = process.env.WEBSERVER_SANITIZED ? 700 : 400;
    assert.ok(peak < bound, `peak resident size ${peak.toFixed(0)} MiB`);
  });

  test('resets, redirects and bad JSON get one reply each', async () => {
    const deep = (n) => '{"a":'.repeat(n) + '{}' + '}'.repeat(n);
    const cases = [
      // The bytes that arrived before the reset count as the whole body.
      { controller: 'partial', reply: '{"controller":"partial","partial":true}' },
      { controller: 'redirect/100', reply: errorRecord('redirect/100'), log: 'BackEndRequest failed: Get "/redirect/90": stopped after 10 redirects' },
      { controller: 'invalid', reply: errorRecord('invalid'), log: 'BackEndRequest failed: method Get - not json' },
      { controller: 'deep/10000', reply: errorRecord('deep/10000'), log: 'BackEndRequest failed: method Get - not json' },
      // Nested as deep as the reader allows: passed on, the controller added at the top.
      { controller: 'deep/9999', reply: deep(9999).slice(0, -1) + ',"controller":"deep/9999"}' },
    ];
    const ws = await open(srv.wsUrl);
    try {
      for (const c of cases) {
        assert.equal(await request(ws, { method: 'get', controller: c.controller, data: '' }), c.reply, c.controller);
        if (c.log) await srv.stderr.waitFor(c.log);
      }
    } finally {
      ws.terminate();
    }
  });

  test('pages that vanish while their relays are under way end alone', async () => {
    const PAGES = 200;
    // Every connection ends with one logger line (a failed read, or a failed write of its reply);
    // the earlier tests' connections have logged theirs before this test counts.
    const endLines = () => srv.logLines().filter((l) => /^(read failed|write failed):/.test(l)).length;
    await until(() => endLines() >= opened, "the earlier pages' end lines");
    const before = endLines();
    const relayed = async () =>
      (await (await fetch(`${base}/_requests`)).json()).filter((r) => r.url === '/slow/300').length;
    const pages = await Promise.all(Array.from({ length: PAGES }, () => open(srv.wsUrl)));
    for (const ws of pages) ws.send(JSON.stringify({ method: 'get', controller: 'slow/300', data: '' }));
    // The pages vanish once the backend holds all their relays.
    await until(async () => (await relayed()) === PAGES, 'every relay to reach the backend');
    for (const ws of pages) ws.terminate();
    await until(() => endLines() - before >= PAGES, 'every page to end').catch(() => {});
    assert.equal(endLines() - before, PAGES);
    const ws = await open(srv.wsUrl);
    try {
      assert.equal(await request(ws, { method: 'get', controller: 'slow/10', data: '' }), '{"controller":"slow/10","slow":true}');
    } finally {
      ws.terminate();
    }
  });
});
