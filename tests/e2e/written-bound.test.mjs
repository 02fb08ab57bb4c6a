// A backend reply whose written form would pass its bound: a string of 50 MiB of '<' (each written
// as \u003c, 300 MiB in all) is answered with the error record and a logger line, as a body past its
// bound is; the server goes on relaying. Real peers: a Node backend and the `ws` client.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer } from './lib/server.mjs';
import { openGateway, ask } from './lib/gateway.mjs';

const MiB = 1024 * 1024;

describe('the written form of a reply is bounded', () => {
  let backend;
  let srv;
  before(async () => {
    const lt = Buffer.concat([Buffer.from('{"a":"'), Buffer.alloc(50 * MiB, '<'), Buffer.from('"}')]);
    backend = http.createServer((req, res) => {
      const body = req.url === '/lt' ? lt : Buffer.from('{"ok":"<fine>"}');
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      res.end(body);
    });
    await new Promise((r) => backend.listen(0, '127.0.0.1', r));
    srv = await startServer({
      webRoot: { 'index.html': 'entry' },
      env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.address().port}` },
    });
  });
  after(async () => {
    await srv?.stop();
    backend?.close();
  });

  test('a reply past the bound as written gets the error record; the next relay is answered', async () => {
    const ws = await openGateway(`ws://${srv.host}/ws`);
    try {
      const refused = await ask(ws, { controller: 'lt', method: 'get', data: '' }, { timeoutMs: 30000, text: true });
      assert.equal(refused,
        '{"status":{"Code":404,"info":"lt"},"error":{"code":404,"message":"not response vq","from":"webserver"}}');
      await srv.stderr.waitFor('BackEndRequest failed: method Get - reply larger than 256 MiB as written');
      const fine = await ask(ws, { controller: 'ok', method: 'get', data: '' }, { text: true });
      assert.equal(fine, '{"controller":"ok","ok":"\\u003cfine\\u003e"}');
    } finally {
      ws.terminate();
    }
    assert.ok(srv.running, 'the server process ended');
  });
});
