// The static file handler behind "/static/": types, redirects, listings, conditional requests,
// ranges, errors, and paths that try to leave the web root.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { startServer, makeWebRoot, binaryPath, freePort, waitForPort, rawExchange, tempDir } from './lib/server.mjs';

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex');
const CSS = 'body { color: red; }\n';
const MTIME = new Date('2023-11-14T22:13:20Z');
const MTIME_TEXT = 'Tue, 14 Nov 2023 22:13:20 GMT';

const files = {
  'index.html': '<!doctype html><title>entry</title>\n',
  'outside.txt': 'web root, outside the static folder\n',
  'static/x.css': CSS,
  'static/digits': '0123456789',
  'static/picture': PNG,
  'static/notes': 'plain words\n',
  'static/sub/a.txt': 'a',
  'static/sub/b c.txt': 'bc',
  'static/sub/in<dex>.txt': 'i',
  'static/site/index.html': '<p>site</p>\n',
  'static/secret.txt': 'secret\n',
};

async function fixtureRoot() {
  const root = await makeWebRoot(files);
  await fs.symlink('x.css', path.join(root, 'static/link.css'));
  await fs.utimes(path.join(root, 'static/x.css'), MTIME, MTIME);
  await fs.utimes(path.join(root, 'static/digits'), MTIME, MTIME);
  await fs.chmod(path.join(root, 'static/secret.txt'), 0o000);
  // Readable by an unprivileged server too.
  for (const dir of [root, path.join(root, 'static'), path.join(root, 'static/sub'), path.join(root, 'static/site')]) {
    await fs.chmod(dir, 0o755);
  }
  return root;
}

function get(srv, p, headers = {}, method = 'GET') {
  return fetch(srv.url + p, { method, headers, redirect: 'manual' });
}

describe('static files', () => {
  let srv;
  let root;
  before(async () => {
    root = await fixtureRoot();
    srv = await startServer({ webRoot: root });
  });
  after(async () => {
    await srv.stop();
    await fs.rm(root, { recursive: true, force: true });
  });

  test('files with their types, by extension or by their first bytes', async () => {
    const cases = [
      { path: '/static/x.css', type: 'text/css; charset=utf-8', body: Buffer.from(CSS) },
      { path: '/static/link.css', type: 'text/css; charset=utf-8', body: Buffer.from(CSS) },
      { path: '/static/picture', type: 'image/png', body: PNG },
      { path: '/static/notes', type: 'text/plain; charset=utf-8', body: Buffer.from('plain words\n') },
      { path: '/static/sub/b%20c.txt', type: 'text/plain; charset=utf-8', body: Buffer.from('bc') },
      { path: '/static/site/', type: 'text/html; charset=utf-8', body: Buffer.from('<p>site</p>\n') },
    ];
    for (const c of cases) {
      const res = await get(srv, c.path);
      assert.equal(res.status, 200, c.path);
      assert.equal(res.headers.get('content-type'), c.type, c.path);
      assert.equal(res.headers.get('accept-ranges'), 'bytes', c.path);
      assert.equal(res.headers.get('content-length'), String(c.body.length), c.path);
      assert.deepEqual(Buffer.from(await res.arrayBuffer()), c.body, c.path);
      assert.equal(res.headers.get('set-cookie'), null, `no cookie outside "/": ${c.path}`);
    }
    const res = await get(srv, '/static/x.css');
    assert.equal(res.headers.get('last-modified'), MTIME_TEXT);
  });

  test('redirects to canonical paths carry the query', async () => {
    const cases = [
      ['/static/index.html', './'],
      ['/static/site/index.html', './'],
      ['/static/nothing/index.html', './'],
      ['/static/sub', 'sub/'],
      ['/static/sub?x=1', 'sub/?x=1'],
      ['/static/x.css/', '../x.css'],
      ['/static/x.css/?v=2', '../x.css?v=2'],
    ];
    for (const [p, location] of cases) {
      const res = await get(srv, p);
      assert.equal(res.status, 301, p);
      assert.equal(res.headers.get('location'), location, p);
      assert.equal(res.headers.get('content-type'), null, p);
      assert.equal(await res.text(), '', p);
    }
  });

  test('a directory without index page is listed', async () => {
    const res = await get(srv, '/static/sub/');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await res.text(),
      '<pre>\n<a href="a.txt">a.txt</a>\n<a href="b%20c.txt">b c.txt</a>\n<a href="in%3Cdex%3E.txt">in&lt;dex&gt;.txt</a>\n</pre>\n');
  });

  test('conditional requests', async () => {
    const cases = [
      { headers: { 'If-Modified-Since': MTIME_TEXT }, status: 304 },
      { headers: { 'If-Modified-Since': 'Tue, 14 Nov 2023 22:13:19 GMT' }, status: 200 },
      { headers: { 'If-Unmodified-Since': 'Tue, 14 Nov 2023 22:13:19 GMT' }, status: 412 },
      { headers: { 'If-None-Match': '*' }, status: 304 },
      { headers: { 'If-None-Match': '*' }, method: 'POST', status: 412 },
      { headers: { 'If-Match': '"v1"' }, status: 412 },
    ];
    for (const c of cases) {
      const res = await get(srv, '/static/x.css', c.headers, c.method);
      const what = JSON.stringify(c);
      assert.equal(res.status, c.status, what);
      if (c.status !== 200) {
        assert.equal(await res.text(), '', what);
        assert.equal(res.headers.get('content-type'), null, what);
      }
    }
  });

  test('byte ranges', async () => {
    const cases = [
      { range: 'bytes=0-0', status: 206, body: '0', contentRange: 'bytes 0-0/10' },
      { range: 'bytes=7-', status: 206, body: '789', contentRange: 'bytes 7-9/10' },
      { range: 'bytes=-2', status: 206, body: '89', contentRange: 'bytes 8-9/10' },
      { range: 'bytes=0-9,0-9', status: 200, body: '0123456789', contentRange: null },
      // Three ranges that overlap, or more ranges than an answer holds: the whole file.
      { range: 'bytes=0-1,1-2,0-0', status: 200, body: '0123456789', contentRange: null },
      { range: 'bytes=' + Array(1001).fill('0-0').join(','), status: 200, body: '0123456789', contentRange: null },
      { range: 'bytes=10-', status: 416, body: 'invalid range: failed to overlap\n', contentRange: 'bytes */10' },
      { range: 'bytes=nonsense', status: 416, body: 'invalid range\n', contentRange: null },
    ];
    for (const c of cases) {
      const res = await get(srv, '/static/digits', { Range: c.range });
      const what = c.range.slice(0, 40);
      assert.equal(res.status, c.status, what);
      assert.equal(res.headers.get('content-range'), c.contentRange, what);
      assert.equal(await res.text(), c.body, what);
    }
    // If-Range with the file's own time keeps the range, another time drops it.
    assert.equal((await get(srv, '/static/digits', { Range: 'bytes=0-0', 'If-Range': MTIME_TEXT })).status, 206);
    assert.equal((await get(srv, '/static/digits', { Range: 'bytes=0-0', 'If-Range': 'Mon, 01 Jan 2001 00:00:00 GMT' })).status, 200);
  });

  test('several ranges make a multipart body of exact length', async () => {
    const res = await get(srv, '/static/digits', { Range: 'bytes=0-1,4-5' });
    assert.equal(res.status, 206);
    const m = /^multipart\/byteranges; boundary=([0-9a-f]{60})$/.exec(res.headers.get('content-type'));
    assert.ok(m, res.headers.get('content-type'));
    const b = m[1];
    const body = await res.text();
    assert.equal(body,
      `--${b}\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01` +
      `\r\n--${b}\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45` +
      `\r\n--${b}--\r\n`);
    assert.equal(res.headers.get('content-length'), String(Buffer.byteLength(body)));
  });

  test('any method serves the file; HEAD gets the same head without body', async () => {
    const got = await get(srv, '/static/x.css');
    for (const method of ['POST', 'PUT', 'DELETE', 'PATCH']) {
      const res = await get(srv, '/static/x.css', {}, method);
      assert.equal(res.status, 200, method);
      assert.equal(await res.text(), CSS, method);
    }
    const raw = (await rawExchange(srv.port, 'HEAD /static/x.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')).toString('latin1');
    const [head, rest] = raw.split('\r\n\r\n');
    assert.equal(rest, '');
    assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.match(head, new RegExp(`\r\nContent-Length: ${Buffer.byteLength(CSS)}\r\n`));
    assert.match(head, /\r\nContent-Type: text\/css; charset=utf-8\r\n/);
    assert.equal(got.headers.get('last-modified'), MTIME_TEXT);
  });

  test('missing files and errors', async () => {
    const cases = [
      ['/static/missing', 404, '404 page not found\n'],
      ['/static/sub/missing/deeper', 404, '404 page not found\n'],
      ['/static/x.css/inner', 404, '404 page not found\n'],
      // A name that exists and cannot be opened is no missing page: through "/static/" and "/".
      ['/static/app.sock', 500, '500 Internal Server Error\n'],
      ['/app.sock', 500, '500 Internal Server Error\n'],
    ];
    const sockets = await Promise.all(['static/app.sock', 'app.sock'].map((name) => new Promise((resolve, reject) => {
      const s = net.createServer().once('error', reject);
      s.listen(path.join(root, name), () => resolve(s));
    })));
    try {
      for (const [p, status, body] of cases) {
        const res = await get(srv, p);
        assert.equal(res.status, status, p);
        assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8', p);
        assert.equal(res.headers.get('x-content-type-options'), 'nosniff', p);
        assert.equal(res.headers.get('accept-ranges'), null, p);
        assert.equal(await res.text(), body, p);
      }
    } finally {
      await Promise.all(sockets.map((s) => new Promise((r) => s.close(r))));
    }
  });

  test('paths that try to leave the web root stay inside it, and the server stays up', async () => {
    const attempts = [
      '/static/../../../../etc/passwd',
      '/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
      '/static/..%2f..%2f..%2fetc%2fpasswd',
      '/static/%2e%2e%2f%2e%2e%2foutside.txt',
      '/static/%2e%2e/outside.txt',
      '/static/x.css%00.png',
      '/static/%00',
      '/static/' + 'a'.repeat(300),
      '/static/' + 'a/'.repeat(3000) + 'x',
      '/static/' + '%2e%2e/'.repeat(200) + 'etc/passwd',
    ];
    for (const p of attempts) {
      const raw = (await rawExchange(srv.port, `GET ${p} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`)).toString('latin1');
      assert.match(raw, /^HTTP\/1\.1 \d{3} /, p.slice(0, 80));
      assert.doesNotMatch(raw, /root:|outside the static folder/, p.slice(0, 80));
      const ok = await get(srv, '/static/x.css');
      assert.equal(ok.status, 200, `still serving after ${p.slice(0, 80)}`);
    }
    // An escaped slash or dot pair is resolved within the static folder, never above it.
    const res = await get(srv, '/static/sub/..%2fx.css');
    assert.ok([200, 301].includes(res.status), String(res.status));
    if (res.status === 200) assert.equal(await res.text(), CSS);
  });
});

// Permissions do not bind root, so the unreadable file is asked of a server that runs unprivileged.
describe('static files an unprivileged server may not read', () => {
  let proc;
  let port;
  let root;
  let binDir;
  before(async () => {
    root = await fixtureRoot();
    port = await freePort();
    const opts = { env: { PATH: '/nonexistent', HOME: root, USER: 'nobody', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: root }, cwd: root, stdio: 'ignore' };
    let bin = binaryPath();
    if (process.getuid() === 0) {
      // The build folder may lie where the unprivileged user cannot reach: run a copy from /tmp.
      binDir = await tempDir('webserver-bin-');
      await fs.chmod(binDir, 0o755);
      bin = path.join(binDir, 'webserver');
      await fs.copyFile(binaryPath(), bin);
      await fs.chmod(bin, 0o755);
      Object.assign(opts, { uid: 65534, gid: 65534 });
    }
    proc = spawn(bin, [], opts);
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    await waitForPort(port, exited);
  });
  after(async () => {
    proc.kill('SIGTERM');
    await fs.rm(root, { recursive: true, force: true });
    if (binDir) await fs.rm(binDir, { recursive: true, force: true });
  });

  test('403 with the plain-text error', async () => {
    const res = await fetch(`http://127.0.0.1:${port}/static/secret.txt`);
    assert.equal(res.status, 403);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(await res.text(), '403 Forbidden\n');
  });
});
