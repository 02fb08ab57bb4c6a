// The page handler: header line, client-route fallback and the visitor cookie.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { startServer, tempDir, writeTree, rawExchange } from './lib/server.mjs';

const ENTRY = '<!doctype html><title>entry</title><div id=app></div>\n';
const COOKIE = /^_a=([A-Za-z]{33}); Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$/;
const files = {
  'index.html': ENTRY,
  'app.js': 'console.log(1);\n',
  'assets/index.html': '<p>assets</p>\n',
  'listing/b.txt': 'b',
  'listing/a.txt': 'a',
  'static/x.css': 'b{}',
};

// One request on a connection of its own. node:http keeps every Set-Cookie field apart (the Expires
// date holds a comma, so a joined field cannot be split), which fetch's Headers does not on every Node.
function request(url, { method = 'GET' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode,
        headers: res.headers,
        setCookies: res.headers['set-cookie'] ?? [],
        text: Buffer.concat(chunks).toString('utf8'),
      }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

function cookieOf(res) {
  const all = res.setCookies;
  assert.equal(all.length, 1, `one Set-Cookie field: ${all}`);
  assert.match(all[0], COOKIE);
  return all[0];
}

describe('page handler', () => {
  let srv;
  before(async () => { srv = await startServer({ webRoot: files }); });
  after(async () => { await srv.stop(); });

  test('entry page, files, client routes and directories, each with one fresh cookie', async () => {
    const cases = [
      { path: '/', status: 200, body: ENTRY, type: 'text/html; charset=utf-8' },
      { path: '/settings/network', status: 200, body: ENTRY, type: 'text/html; charset=utf-8' },
      { path: '/missing.png', status: 200, body: ENTRY, type: 'text/html; charset=utf-8' },
      { path: '/settings?tab=2', status: 200, body: ENTRY, type: 'text/html; charset=utf-8' },
      { path: '/app.js', status: 200, body: 'console.log(1);\n', type: 'text/javascript; charset=utf-8' },
      { path: '/assets/', status: 200, body: '<p>assets</p>\n', type: 'text/html; charset=utf-8' },
      { path: '/listing/', status: 200, body: '<pre>\n<a href="a.txt">a.txt</a>\n<a href="b.txt">b.txt</a>\n</pre>\n', type: 'text/html; charset=utf-8' },
      { path: '/index.html', status: 301, location: './' },
      { path: '/assets', status: 301, location: 'assets/' },
      { path: '/assets?x=1', status: 301, location: 'assets/?x=1' },
      { path: '/app.js/', status: 301, location: '../app.js' },
    ];
    for (const c of cases) {
      const res = await request(srv.url + c.path);
      assert.equal(res.status, c.status, c.path);
      cookieOf(res);
      if (c.location) assert.equal(res.headers.location, c.location, c.path);
      if (c.type) assert.equal(res.headers['content-type'], c.type, c.path);
      if (c.body !== undefined) assert.equal(res.text, c.body, c.path);
    }
  });

  test('a name that cannot be looked up ends the request without an answer, logged with its calls', async () => {
    const cases = [
      { path: '/index.html/x', failure: `stat ${srv.webRoot}/index.html/x: not a directory` },
      { path: '/app.js/a/b', failure: `stat ${srv.webRoot}/app.js/a/b: not a directory` },
      { path: '/' + 'n'.repeat(300), failure: `stat ${srv.webRoot}/${'n'.repeat(300)}: file name too long` },
    ];
    for (const c of cases) {
      const header = srv.stdout.lines.length;
      const answer = await rawExchange(srv.port, `GET ${c.path} HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n`);
      assert.equal(answer.length, 0, `${c.path}: no bytes at all, the connection closed`);
      const line = await srv.stderr.waitFor(c.failure);
      assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: /);
      assert.ok(line.endsWith(c.failure), line);
      // The calls that led to it follow on lines of their own, before anything else is logged.
      const at = srv.stderr.lines.indexOf(line);
      assert.ok(srv.stderr.lines.length > at + 1 && !/^\d{4}\/\d\d\/\d\d /.test(srv.stderr.lines[at + 1]), 'a call trace follows');
      assert.ok(srv.stdout.lines.slice(header).includes('!!! / Header:  map[Accept:[*/*]]'), 'the header line came first');
    }
    // The server goes on serving.
    assert.equal((await request(srv.url + '/settings')).status, 200);
  });

  test('every answer gets its own cookie, expiring 72 hours later', async () => {
    const a = cookieOf(await request(srv.url + '/'));
    const b = cookieOf(await request(srv.url + '/'));
    assert.notEqual(a.match(COOKIE)[1], b.match(COOKIE)[1]);
    const expires = Date.parse(a.split('Expires=')[1]);
    const expected = Date.now() + 72 * 3600 * 1000;
    assert.ok(Math.abs(expires - expected) < 5000, `${a} vs ${new Date(expected).toUTCString()}`);
  });

  test('HEAD gets the GET head without body', async () => {
    const get = await request(srv.url + '/settings');
    const head = await request(srv.url + '/settings', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], get.headers['content-length']);
    assert.equal(head.headers['content-type'], get.headers['content-type']);
    cookieOf(head);
    assert.equal(head.text, '');
  });

  test('the header line: map form, repeated fields, no fields, masked secrets', async () => {
    const cases = [
      { fields: 'User-Agent: curl/8.5.0\r\nAccept: */*\r\n', line: '!!! / Header:  map[Accept:[*/*] User-Agent:[curl/8.5.0]]' },
      { fields: 'Accept-Language: de\r\nAccept-Language: en\r\n', line: '!!! / Header:  map[Accept-Language:[de en]]' },
      { fields: '', line: '!!! / Header:  map[]' },
      { fields: 'x-a:   v w  \r\nX-A:\r\n', line: '!!! / Header:  map[X-A:[v w ]]' },
      { fields: 'authorization: Basic dXNlcjpwYXNz\r\nCookie: _a=old\r\nx-trace: 1\r\n', line: '!!! / Header:  map[Authorization:[***] Cookie:[***] X-Trace:[1]]' },
      // Exactly the fields received: the framing field of a chunked body, a pragma with nothing added.
      { method: 'POST', fields: 'Transfer-Encoding: chunked\r\n', body: '3\r\nabc\r\n0\r\n\r\n', line: '!!! / Header:  map[Transfer-Encoding:[chunked]]' },
      { fields: 'Pragma: no-cache\r\n', line: '!!! / Header:  map[Pragma:[no-cache]]' },
    ];
    // The lines of earlier tests' requests may still be on their way through the pipe: a marked
    // request whose line has arrived shows that everything printed before it is in.
    await rawExchange(srv.port, `GET / HTTP/1.1\r\nHost: ${srv.host}\r\nX-Sync: header-line\r\n\r\n`, { quietMs: 50 });
    await srv.stdout.waitFor('X-Sync:[header-line]');
    for (const c of cases) {
      const before = srv.stdout.lines.length;
      // Keep-alive: the exchange ends when the server goes quiet, so no Connection field is sent.
      const res = await rawExchange(srv.port, `${c.method ?? 'GET'} / HTTP/1.1\r\nHost: ${srv.host}\r\n${c.fields}\r\n${c.body ?? ''}`, { quietMs: 150 });
      assert.match(res.toString(), /^HTTP\/1\.1 200 OK/);
      await srv.stdout.waitFor(c.line);
      assert.deepEqual(srv.stdout.lines.slice(before), [c.line]);
    }
  });

  test('64 connections at once never mix header lines', async () => {
    const before = srv.stdout.lines.length;
    const long = 'x'.repeat(3000);
    await Promise.all(Array.from({ length: 64 }, (_, i) => fetch(srv.url + '/', { headers: { 'X-Long': `${i}-${long}` } }).then((r) => r.text())));
    // Each line is written before its answer goes out; the pipe to this process may still hold some.
    await Promise.all(Array.from({ length: 64 }, (_, i) => srv.stdout.waitFor(`X-Long:[${i}-`)));
    const printed = srv.stdout.lines.slice(before);
    assert.equal(printed.length, 64);
    for (const l of printed) assert.match(l, /^!!! \/ Header:  map\[.*X-Long:\[\d+-x{3000}\]\]$/);
  });
});

describe('web root forms', () => {
  for (const form of ['plain', 'trailing slash', 'empty (working directory)']) {
    test(`/app.js with a web root ${form}`, async () => {
      const dir = await writeTree(await tempDir('root-'), { 'index.html': ENTRY, 'app.js': 'let x;\n' });
      const opts = form === 'empty (working directory)' ? { webRoot: null, env: { VQ_WEB_ROOT: '' }, cwd: dir }
        : { webRoot: form === 'plain' ? dir : dir + '/' };
      const srv = await startServer(opts);
      try {
        const res = await fetch(srv.url + '/app.js');
        assert.equal(res.status, 200);
        assert.equal(res.headers.get('content-type'), 'text/javascript; charset=utf-8');
        assert.equal(await res.text(), 'let x;\n');
        const route = await fetch(srv.url + '/some/route');
        assert.equal(await route.text(), ENTRY);
      } finally {
        await srv.stop();
      }
    });
  }
});

// What the running server finds under a client route is the web root as it is at that moment. The
// root's last change is set back after each change of its names, as on a server deployed a while
// ago; changes outside the root or inside a file leave the root as it was.
test('names made, removed and replaced in the running web root are seen by the next request', async () => {
  const dir = await writeTree(await tempDir('root-'), { 'index.html': ENTRY, 'app.js': 'let x;\n' });
  const outside = await tempDir('outside-');
  await fsp.symlink(path.join(outside, 'later.js'), path.join(dir, 'link.js'));  // dangling for now
  const settle = () => { const past = new Date(Date.now() - 10_000); fs.utimesSync(dir, past, past); };
  settle();
  const srv = await startServer({ webRoot: dir });
  try {
    const steps = [
      ['a route', () => {}, '/later.js', ENTRY],
      ['the same route again', () => {}, '/later.js', ENTRY],
      ['a file made under that name', () => { fs.writeFileSync(path.join(dir, 'later.js'), 'made'); settle(); }, '/later.js', 'made'],
      ['that file removed', () => { fs.rmSync(path.join(dir, 'later.js')); settle(); }, '/later.js', ENTRY],
      ['a route under a directory still to come', () => {}, '/fresh/x.js', ENTRY],
      ['the directory and its file made', () => {
        fs.mkdirSync(path.join(dir, 'fresh'));
        fs.writeFileSync(path.join(dir, 'fresh/x.js'), 'fresh');
        settle();
      }, '/fresh/x.js', 'fresh'],
      ['a link whose target is missing', () => {}, '/link.js', ENTRY],
      ['its target made outside the root', () => fs.writeFileSync(path.join(outside, 'later.js'), 'linked'), '/link.js', 'linked'],
      ['the entry page rewritten in place', () => fs.writeFileSync(path.join(dir, 'index.html'), 'ENTRY, NEW'), '/some/route', 'ENTRY, NEW'],
      ['the entry page replaced', () => {
        fs.writeFileSync(path.join(dir, 'index.next'), 'replaced');
        fs.renameSync(path.join(dir, 'index.next'), path.join(dir, 'index.html'));
        settle();
      }, '/some/route', 'replaced'],
    ];
    for (const [what, change, urlPath, body] of steps) {
      change();
      const res = await request(srv.url + urlPath);
      assert.equal(res.status, 200, what);
      assert.equal(res.text, body, what);
      cookieOf(res);
    }
    // The entry page removed: a route gets the root's listing, as "/" does.
    fs.rmSync(path.join(dir, 'index.html'));
    settle();
    for (const urlPath of ['/some/route', '/']) {
      const res = await request(srv.url + urlPath);
      assert.equal(res.status, 200, urlPath);
      assert.match(res.text, /<a href="app\.js">app\.js<\/a>/, urlPath);
    }
  } finally {
    await srv.stop();
  }
});
