// Files stored compressed beside the original (app.js.br, app.js.gz): sent to a client that accepts
// their coding, through "/static/", through "/" and for the entry page of a client route.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startServer, makeWebRoot } from './lib/server.mjs';

const APP = Buffer.from('export const words = ' + JSON.stringify('compress me '.repeat(400)) + ';\n');
const BR = zlib.brotliCompressSync(APP);
const GZ = zlib.gzipSync(APP);
const INDEX = Buffer.from('<!doctype html><title>entry</title>' + '<p>entry page</p>'.repeat(50) + '\n');
const INDEX_GZ = zlib.gzipSync(INDEX);
const CSS = Buffer.from('body { color: red; }\n');

// A request whose body comes back as sent: no decoding on the way.
function request(srv, p, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: srv.port, path: p, method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

describe('files stored compressed', () => {
  let srv;
  let root;
  before(async () => {
    root = await makeWebRoot({
      'index.html': INDEX,
      'index.html.gz': INDEX_GZ,
      'static/app.js': APP,
      'static/app.js.br': BR,
      'static/app.js.gz': GZ,
      'static/plain.css': CSS,
    });
    // The siblings are newer than the original: each answer carries the time of the bytes it sends.
    await fs.utimes(path.join(root, 'static/app.js'), new Date('2024-01-01T00:00:00Z'), new Date('2024-01-01T00:00:00Z'));
    await fs.utimes(path.join(root, 'static/app.js.br'), new Date('2024-01-02T00:00:00Z'), new Date('2024-01-02T00:00:00Z'));
    srv = await startServer({ webRoot: root });
  });
  after(async () => {
    await srv.stop();
    await fs.rm(root, { recursive: true, force: true });
  });

  test('the coding the client prefers, with the original type and the stored length', async () => {
    const js = 'text/javascript; charset=utf-8';
    const cases = [
      { accept: undefined, encoding: undefined, body: APP },
      { accept: 'gzip, deflate, br, zstd', encoding: 'br', body: BR, modified: 'Tue, 02 Jan 2024 00:00:00 GMT' },
      { accept: 'gzip', encoding: 'gzip', body: GZ },
      { accept: 'gzip;q=0.5, br;q=0.4', encoding: 'gzip', body: GZ },
      { accept: 'br;q=0, *', encoding: 'gzip', body: GZ },
      { accept: 'zstd', encoding: undefined, body: APP, modified: 'Mon, 01 Jan 2024 00:00:00 GMT' },
      { accept: 'identity', encoding: undefined, body: APP },
    ];
    for (const c of cases) {
      const headers = c.accept === undefined ? {} : { 'Accept-Encoding': c.accept };
      for (const method of ['GET', 'HEAD']) {
        const what = `${method} ${c.accept}`;
        const res = await request(srv, '/static/app.js', headers, method);
        assert.equal(res.status, 200, what);
        assert.equal(res.headers['content-encoding'], c.encoding, what);
        assert.equal(res.headers['content-type'], js, what);
        assert.equal(res.headers.vary, 'Accept-Encoding', what);
        assert.equal(res.headers['content-length'], String(c.body.length), what);
        if (c.modified) assert.equal(res.headers['last-modified'], c.modified, what);
        assert.deepEqual(res.body, method === 'HEAD' ? Buffer.alloc(0) : c.body, what);
      }
    }
  });

  test('ranges and conditional requests apply to the bytes sent', async () => {
    const part = await request(srv, '/static/app.js', { 'Accept-Encoding': 'br', Range: 'bytes=0-9' });
    assert.equal(part.status, 206);
    assert.equal(part.headers['content-encoding'], 'br');
    assert.equal(part.headers['content-range'], `bytes 0-9/${BR.length}`);
    assert.deepEqual(part.body, BR.subarray(0, 10));

    const first = await request(srv, '/static/app.js', { 'Accept-Encoding': 'br' });
    const again = await request(srv, '/static/app.js', {
      'Accept-Encoding': 'br', 'If-Modified-Since': first.headers['last-modified'],
    });
    assert.equal(again.status, 304);
    assert.equal(again.headers.vary, 'Accept-Encoding');
    // The plain file is older than the time the client holds: not modified either; a gzip answer is.
    const gz = await request(srv, '/static/app.js', {
      'Accept-Encoding': 'gzip', 'If-Modified-Since': 'Mon, 01 Jan 2024 00:00:00 GMT',
    });
    assert.equal(gz.status, 200);
  });

  test('a sibling asked for by name, a file without one and the listing stay as they are', async () => {
    const gz = await request(srv, '/static/app.js.gz', { 'Accept-Encoding': 'gzip, br' });
    assert.equal(gz.status, 200);
    assert.equal(gz.headers['content-encoding'], undefined);
    assert.equal(gz.headers.vary, undefined);
    assert.deepEqual(gz.body, GZ);

    const css = await request(srv, '/static/plain.css', { 'Accept-Encoding': 'gzip, br' });
    assert.equal(css.headers['content-encoding'], undefined);
    assert.equal(css.headers.vary, undefined);
    assert.deepEqual(css.body, CSS);

    const listing = await request(srv, '/static/', { 'Accept-Encoding': 'gzip, br' });
    assert.equal(listing.headers['content-encoding'], undefined);
    assert.match(listing.body.toString(), /<a href="app\.js\.br">app\.js\.br<\/a>/);
  });

  test('the entry page, also for a client route, with the visitor cookie', async () => {
    for (const p of ['/', '/settings/network?tab=1']) {
      const res = await request(srv, p, { 'Accept-Encoding': 'gzip' });
      assert.equal(res.status, 200, p);
      assert.equal(res.headers['content-encoding'], 'gzip', p);
      assert.equal(res.headers['content-type'], 'text/html; charset=utf-8', p);
      assert.equal(res.headers.vary, 'Accept-Encoding', p);
      assert.match(res.headers['set-cookie'][0], /^_a=[A-Za-z]{33}; Expires=/, p);
      assert.deepEqual(zlib.gunzipSync(res.body), INDEX, p);
      const plain = await request(srv, p);
      assert.deepEqual(plain.body, INDEX, p);
      assert.equal(plain.headers.vary, 'Accept-Encoding', p);
    }
  });
});
