// Descriptors: the open-file limit is raised to the hard limit at start, and when accepting runs
// out of descriptors, connections that wait for a request are closed, longest waiting first, to
// make room for new clients; a request under way and a gateway page are kept. Real peers: the
// recording backend of peers/backend.mjs, the `ws` client, fetch and raw sockets.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import { startServer, binaryPath } from './lib/server.mjs';
import { startPeer } from './lib/peer.mjs';
import { openGateway, ask } from './lib/gateway.mjs';

const APP_JS = 'console.log("app")\n';
const webRoot = { 'index.html': '<!doctype html><title>entry</title>\n', 'static/app.js': APP_JS };

// The soft and hard open-file limits of a process, from /proc.
async function openFileLimits(pid) {
  const text = await fs.readFile(`/proc/${pid}/limits`, 'utf8');
  const [, soft, hard] = text.match(/^Max open files\s+(\d+)\s+(\d+)/m);
  return { soft: Number(soft), hard: Number(hard) };
}

// A raw connection that is open (connected) and records whether the server has ended it.
function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.ended = false;
    s.received = '';
    s.on('data', (d) => { s.received += d.toString('latin1'); });
    s.on('end', () => { s.ended = true; });
    s.on('close', () => { s.ended = true; });
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

async function until(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('the soft open-file limit is raised to the hard limit at start', async () => {
  const srv = await startServer({
    webRoot,
    binary: '/usr/bin/prlimit',
    args: ['--nofile=64:512', binaryPath('webserver')],
    waitReady: true,
  });
  try {
    assert.deepEqual(await openFileLimits(srv.pid), { soft: 512, hard: 512 });
    assert.equal((await fetch(`${srv.url}/static/app.js`)).status, 200);
  } finally {
    await srv.stop();
  }
});

// A sanitized server cannot run out of descriptors cleanly: the runtime's own checks need them
// (UBSan's type check probes memory through a pipe) and fail falsely. The plain build runs it.
const sanitized = process.env.WEBSERVER_SANITIZED ? `the ${process.env.WEBSERVER_SANITIZED} runtime needs descriptors of its own` : false;

describe('out of descriptors, connections waiting for a request make room', { skip: sanitized }, () => {
  const LIMIT = 256;
  const FLOOD = 400;
  let backend;
  let srv;
  const sockets = [];

  before(async () => {
    backend = await startPeer('backend.mjs');
    srv = await startServer({
      webRoot,
      openFiles: LIMIT,
      env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` },
    });
  });
  after(async () => {
    for (const s of sockets) s.destroy();
    await srv?.stop();
    backend?.stop();
  });

  test(`${FLOOD} silent connections at a limit of ${LIMIT}: a new client's file and relay are served`, async () => {
    // Held before the flood, so the longest waiting: kept-alive connections between two requests.
    const keptAlive = [];
    for (let i = 0; i < 8; i++) {
      const s = await connect(srv.port);
      s.write('GET /static/app.js HTTP/1.1\r\nHost: x\r\n\r\n');
      keptAlive.push(s);
    }
    sockets.push(...keptAlive);
    await until(() => keptAlive.every((s) => s.received.endsWith(APP_JS)), 'the kept-alive answers');
    // A page on the gateway and a request whose head has begun: neither waits for a request.
    const page = await openGateway(srv.wsUrl);
    const begun = await connect(srv.port);
    begun.write('GET /static/app.js HTTP/1.1\r\nHost: x\r\n');
    sockets.push(begun);

    // More connections than descriptors, none sending anything.
    for (let i = 0; i < FLOOD; i++) {
      const s = net.connect(srv.port, '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    const line = await srv.stderr.waitFor('http: Accept error:');
    assert.match(line.replace(/^\S+ \S+ /, ''), new RegExp(`^http: Accept error: accept tcp4 0\\.0\\.0\\.0:${srv.port}: accept4: too many open files; retrying in 5ms$`));

    // A new client while the flood is held: its file and its relay.
    const file = await fetch(`${srv.url}/static/app.js`, { signal: AbortSignal.timeout(10000) });
    assert.equal(file.status, 200);
    assert.equal(await file.text(), APP_JS);
    const fresh = await openGateway(srv.wsUrl);
    const relayed = await ask(fresh, { method: 'get', controller: 'json', data: '' });
    assert.equal(relayed.controller, 'json');
    assert.equal(relayed.ok, true);
    fresh.close();

    // The longest waiting went first; the page and the begun request were kept.
    await until(() => keptAlive.every((s) => s.ended), 'the kept-alive connections closed');
    assert.equal(begun.ended, false);
    begun.write('\r\n');
    await until(() => begun.received.endsWith(APP_JS), 'the begun request answered');
    assert.match(begun.received, /^HTTP\/1\.1 200 OK\r\n/);
    const again = await ask(page, { method: 'get', controller: 'json', data: '' });
    assert.equal(again.controller, 'json');
    page.close();
    assert.ok(srv.running);
  });
});
