// The backend relay through the built server: relays held by a backend that takes requests and
// never answers hold only their own gateway connections; other relays and static files are still
// answered. Real peers: the recording backend of peers/backend.mjs and the `ws` client.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startServer } from './lib/server.mjs';
import { startPeer } from './lib/peer.mjs';
import { openGateway as open, ask as request } from './lib/gateway.mjs';

async function until(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe('relays held by a backend that never answers', () => {
  const HELD = 1000;
  let backend;
  let srv;
  const held = [];
  let heldReplies = 0;

  before(async () => {
    backend = await startPeer('backend.mjs');
    srv = await startServer({
      webRoot: { 'index.html': '<!doctype html><title>entry</title>\n', 'static/app.js': 'console.log(1)\n' },
      env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` },
    });
  });
  after(async () => {
    for (const ws of held) ws.terminate();
    await srv?.stop();
    backend?.stop();
  });

  test(`${HELD} held relays leave other relays and files answered`, async () => {
    for (let i = 0; i < HELD; i += 100) {
      const batch = await Promise.all(Array.from({ length: Math.min(100, HELD - i) }, () => open(srv.wsUrl)));
      for (const ws of batch) {
        ws.on('message', () => { heldReplies += 1; });
        ws.send(JSON.stringify({ method: 'get', controller: 'hang', data: '' }));
      }
      held.push(...batch);
    }
    // Every held request has reached the backend and waits there.
    await until(async () => (await backend.get('/_requests')).filter((r) => r.url === '/hang').length === HELD,
      `${HELD} requests at the backend`);

    const ws = await open(srv.wsUrl);
    try {
      const get = await request(ws, { method: 'get', controller: 'json', data: '' });
      assert.equal(get.controller, 'json');
      assert.equal(get.ok, true);
      assert.equal(get.method, 'GET');
      const post = await request(ws, { method: 'post', controller: 'status/500', data: '{"k":1}' });
      assert.deepEqual(post, { controller: 'status/500', status: 500 });
    } finally {
      ws.terminate();
    }
    const page = await fetch(`${srv.url}/static/app.js`);
    assert.equal(page.status, 200);
    assert.equal(await page.text(), 'console.log(1)\n');
    const entry = await fetch(`${srv.url}/some/client/route`);
    assert.equal(entry.status, 200);
    assert.match(await entry.text(), /<title>entry<\/title>/);
    // The held connections are still open and still waiting.
    assert.equal(held.filter((h) => h.readyState !== WebSocket.OPEN).length, 0);
    assert.equal(heldReplies, 0);
  });
});

describe('idle connections to the backend', () => {
  let backend;
  let srv;
  before(async () => {
    backend = await startPeer('backend.mjs');
    srv = await startServer({ env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` } });
  });
  after(async () => {
    await srv?.stop();
    backend?.stop();
  });

  test('after relays at once on every loop, 2 idle connections stay for the whole process', async () => {
    // Connections are spread over the loops: each loop relays some of them at once.
    const pages = await Promise.all(Array.from({ length: 12 }, () => open(srv.wsUrl)));
    try {
      const replies = await Promise.all(pages.map((ws) => request(ws, { method: 'get', controller: 'slow/300', data: '' })));
      for (const r of replies) assert.equal(r.controller, 'slow/300');
      // The backend counts the connection that asks for the figure too.
      const open = async () => (await backend.get('/_stats')).open - 1;
      await until(async () => (await open()) === 2, '2 idle connections', 5000);
      await new Promise((r) => setTimeout(r, 600));  // past the surplus grace on every loop
      assert.equal(await open(), 2);
      // A loop keeps its own connections: one whose kept connections went to the other loop opens
      // one for its next relay, and the surplus goes again once past the grace.
      for (const ws of pages) assert.equal((await request(ws, { method: 'get', controller: 'json', data: '' })).ok, true);
      await new Promise((r) => setTimeout(r, 600));
      assert.equal(await open(), 2);
    } finally {
      for (const ws of pages) ws.terminate();
    }
  });
});
