// Start-up, options, settings, the browser start, routing redirects and the connection rules.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { startServer, binaryPath, tempDir, writeTree, rawExchange, freePort } from './lib/server.mjs';

function run(binary, args, env = {}) {
  const r = spawnSync(binaryPath(binary), args, {
    env: { PATH: '/nonexistent', HOME: '/root', USER: 'root', ...env },
    encoding: 'utf8',
    timeout: 5000,
  });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

describe('command line', () => {
  const usage = (prog) => `Usage of ${prog}:\n  -v\trelease information\n`;
  const prog = binaryPath('webserver');
  const cases = [
    { args: ['-v'], code: 0, stdout: 'velmar: Информация о сборке\nВерсия:  1.2.0-181\n', stderr: '' },
    { args: ['--v'], code: 0, stdout: 'velmar: Информация о сборке\nВерсия:  1.2.0-181\n', stderr: '' },
    { args: ['-v=true'], code: 0, stdout: 'velmar: Информация о сборке\nВерсия:  1.2.0-181\n', stderr: '' },
    { args: ['-v=1', '-v=T'], code: 0, stdout: 'velmar: Информация о сборке\nВерсия:  1.2.0-181\n', stderr: '' },
    { args: ['-h'], code: 0, stdout: '', stderr: usage(prog) },
    { args: ['--help'], code: 0, stdout: '', stderr: usage(prog) },
    { args: ['-v', '-x'], code: 2, stdout: '', stderr: 'flag provided but not defined: -x\n' + usage(prog) },
    { args: ['-V'], code: 2, stdout: '', stderr: 'flag provided but not defined: -V\n' + usage(prog) },
    { args: ['-v=maybe'], code: 2, stdout: '', stderr: 'invalid boolean value "maybe" for -v: parse error\n' + usage(prog) },
    { args: ['-v='], code: 2, stdout: '', stderr: 'invalid boolean value "" for -v: parse error\n' + usage(prog) },
    { args: ['---v'], code: 2, stdout: '', stderr: 'bad flag syntax: ---v\n' + usage(prog) },
    { args: ['-=1'], code: 2, stdout: '', stderr: 'bad flag syntax: -=1\n' + usage(prog) },
  ];
  for (const c of cases) {
    test(`${c.args.join(' ')} → exit ${c.code}`, () => {
      const r = run('webserver', c.args);
      assert.equal(r.code, c.code);
      assert.equal(r.stdout, c.stdout);
      assert.equal(r.stderr, c.stderr);
    });
  }

  test('a "dev" build prints the environment line; -v touches nothing else', async () => {
    const r = run('webserver-dev', ['-v']);
    assert.equal(r.code, 0);
    assert.equal(r.stdout, 'velmar: Информация о сборке\nВерсия:  1.2.0-181\nОкружение:  dev\n');
    // With -v no browser is started and no socket is opened.
    const srv = await startServer({ args: ['-v'] });
    const { code } = await srv.exited;
    assert.equal(code, 0);
    assert.deepEqual(await srv.browserCalls(), []);
    assert.deepEqual(srv.stdout.lines, ['velmar: Информация о сборке', 'Версия:  1.2.0-181']);
    await assert.rejects(fetch(`${srv.url}/`));
  });

  for (const args of [['run', '-v'], ['-v=false'], ['--', '-v'], ['-', '-v']]) {
    test(`${args.join(' ')} starts the server`, async () => {
      const srv = await startServer({ args, waitReady: true });
      try {
        await srv.stdout.waitFor('Server is listening...');
        assert.ok(!srv.stdout.lines.some((l) => l.includes('Версия')));
      } finally {
        await srv.stop();
      }
    });
  }
});

describe('start-up', () => {
  test('default web root: the two console lines, then the listening line; the browser gets the address', async () => {
    const srv = await startServer({ webRoot: null });
    try {
      await srv.stdout.waitFor('Server is listening...');
      assert.deepEqual(srv.stdout.lines.slice(0, 3), ['Not set web folder', 'System:  linux', `Server is listening...  :${srv.port}`]);
      // The opener runs on its own; give it a moment to write its record.
      for (let i = 0; i < 50 && (await srv.browserCalls()).length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(await srv.browserCalls(), [`http://localhost:${srv.port}`]);
      assert.deepEqual(srv.stderr.lines, []);
    } finally {
      await srv.stop();
    }
  });

  // The browser is opened where the listener takes connections; the listening line shows the
  // setting as given.
  for (const form of [(p) => `:${p}`, (p) => `0.0.0.0:${p}`, (p) => `127.0.0.1:${p}`]) {
    test(`listening address ${form('P')}: the browser address and the listening line`, async () => {
      const port = await freePort();
      const listening = form(port);
      const srv = await startServer({ port, env: { VQ_WEBSERVER_PORT: listening } });
      try {
        const expected = listening.startsWith('127.0.0.1') ? `http://${listening}` : `http://localhost:${port}`;
        for (let i = 0; i < 50 && (await srv.browserCalls()).length === 0; i++) await new Promise((r) => setTimeout(r, 20));
        assert.deepEqual(await srv.browserCalls(), [expected]);
        assert.deepEqual(srv.stdout.lines, [`Server is listening...  ${listening}`]);
        assert.equal((await fetch(`${srv.url}/`)).status, 200);
      } finally {
        await srv.stop();
      }
    });
  }

  test('VQ_WEB_ROOT set: no web-folder lines; static files come from <root>/static', async () => {
    const srv = await startServer({ webRoot: { 'index.html': 'entry', 'static/app.js': 'let a = 1;\n' } });
    try {
      assert.deepEqual(srv.stdout.lines, [`Server is listening...  :${srv.port}`]);
      const res = await fetch(`${srv.url}/static/app.js`);
      assert.equal(res.status, 200);
      assert.equal(await res.text(), 'let a = 1;\n');
    } finally {
      await srv.stop();
    }
  });

  test('VQ_WEB_ROOT empty: the working directory is the web root, /static/ is the folder "/static"', async () => {
    const cwd = await writeTree(await tempDir('cwd-'), { 'page.txt': 'from the working directory' });
    const srv = await startServer({ webRoot: null, env: { VQ_WEB_ROOT: '' }, cwd });
    try {
      assert.ok(!srv.stdout.lines.includes('Not set web folder'));
      const res = await fetch(`${srv.url}/page.txt`);
      assert.equal(await res.text(), 'from the working directory');
    } finally {
      await srv.stop();
    }
  });

  test('xdg-open absent: one logger line, and serving goes on', async () => {
    const srv = await startServer({ xdgOpen: false });
    try {
      await srv.stdout.waitFor('Server is listening...');
      assert.deepEqual(srv.logLines(), ['can\'t open browser exec: "xdg-open": executable file not found in $PATH']);
      assert.equal((await fetch(`${srv.url}/`)).status, 200);
    } finally {
      await srv.stop();
    }
  });

  test('port in use: "listen failed: " with the address and reason, exit status 1', async () => {
    const blocker = net.createServer();
    const port = await freePort();
    await new Promise((r) => blocker.listen(port, '0.0.0.0', r));
    try {
      const srv = await startServer({ port, waitReady: false });
      const { code } = await srv.exited;
      assert.equal(code, 1);
      assert.deepEqual(srv.logLines(), [`listen failed: listen tcp4 :${port}: bind: address already in use`]);
      assert.deepEqual(srv.stdout.lines, [`Server is listening...  :${port}`]);
    } finally {
      blocker.close();
    }
  });

  test('home directory not found: "can\'t find home directory: " and exit status 1', async (t) => {
    const setpriv = spawnSync('sh', ['-c', 'command -v setpriv'], { encoding: 'utf8' }).stdout.trim();
    if (process.getuid() !== 0 || !setpriv) return t.skip('needs root and setpriv');
    const r = spawnSync(setpriv, ['--reuid=54321', '--regid=54321', '--clear-groups', binaryPath('webserver')], {
      env: { PATH: '/nonexistent', VQ_WEBSERVER_PORT: ':0' },
      encoding: 'utf8',
      timeout: 5000,
    });
    assert.equal(r.status, 1);
    assert.equal(r.stdout, 'Not set web folder\nSystem:  linux\n');
    assert.match(r.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d can't find home directory: user: unknown userid 54321; set VQ_WEB_ROOT/);
  });
});

describe('routing and connections', () => {
  test('router redirects carry the query; /ws/ is not the gateway', async () => {
    const srv = await startServer({ webRoot: { 'index.html': 'entry', 'static/x.css': 'b{}' } });
    try {
      const cases = [
        ['/static', '/static/'],
        ['/static?a=1', '/static/?a=1'],
        ['/a/../static/x.css', '/static/x.css'],
        ['//x?q=1', '/x?q=1'],
        ['/a/./b/', '/a/b/'],
      ];
      for (const [target, location] of cases) {
        const res = await rawExchange(srv.port, `GET ${target} HTTP/1.1\r\nHost: ${srv.host}\r\nConnection: close\r\n\r\n`);
        const text = res.toString();
        assert.match(text, /^HTTP\/1\.1 301 Moved Permanently\r\n/, target);
        assert.ok(text.includes(`\r\nLocation: ${location}\r\n`), `${target}: ${text}`);
      }
      const ws = await fetch(`${srv.url}/ws/`);
      assert.equal(ws.status, 200);
      assert.ok(ws.headers.get('set-cookie')?.startsWith('_a='), 'the page handler answered /ws/');
    } finally {
      await srv.stop();
    }
  });

  test('malformed requests get 400 and too large heads 431; the server serves on', async () => {
    const srv = await startServer();
    try {
      const bad = await rawExchange(srv.port, 'GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n');
      assert.match(bad.toString(), /^HTTP\/1\.1 400 Bad Request\r\n[\s\S]*Connection: close\r\n\r\n400 Bad Request/);
      const noHost = await rawExchange(srv.port, 'GET / HTTP/1.1\r\n\r\n');
      assert.match(noHost.toString(), /^HTTP\/1\.1 400 Bad Request/);
      const huge = await rawExchange(srv.port, `GET / HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(1100 * 1024)}\r\n\r\n`);
      assert.match(huge.toString(), /^HTTP\/1\.1 431 Request Header Fields Too Large/);
      assert.equal((await fetch(`${srv.url}/`)).status, 200);
    } finally {
      await srv.stop();
    }
  });

  test('keep-alive with pipelining, HEAD without body, an unread body discarded', async () => {
    const srv = await startServer({ webRoot: { 'index.html': 'entry-page' } });
    try {
      const req = (m, extra = '') => `${m} / HTTP/1.1\r\nHost: ${srv.host}\r\n${extra}\r\n`;
      const res = (await rawExchange(srv.port, req('GET') + req('HEAD') + req('POST', 'Content-Length: 5\r\n') + 'abcde' + req('GET'))).toString();
      const statuses = res.match(/HTTP\/1\.1 \d+/g);
      assert.deepEqual(statuses, ['HTTP/1.1 200', 'HTTP/1.1 200', 'HTTP/1.1 200', 'HTTP/1.1 200']);
      assert.equal(res.split('entry-page').length - 1, 3, 'HEAD carries no body');
    } finally {
      await srv.stop();
    }
  });

  test('a client that vanishes mid-answer does not end the server', async () => {
    const big = Buffer.alloc(8 * 1024 * 1024, 'x');
    const srv = await startServer({ webRoot: { 'index.html': 'e', 'static/big.bin': big } });
    try {
      for (let i = 0; i < 5; i++) {
        await new Promise((resolve) => {
          const s = net.connect(srv.port, '127.0.0.1', () => s.write(`GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n`));
          s.once('data', () => { s.destroy(); resolve(); });
        });
      }
      assert.ok(srv.running);
      assert.equal((await fetch(`${srv.url}/`)).status, 200);
    } finally {
      await srv.stop();
    }
  });

  // A sanitized server cannot run out of descriptors cleanly: the runtime's own checks need them
  // (UBSan's type check probes memory through a pipe) and fail falsely. The plain build runs it.
  const sanitized = process.env.WEBSERVER_SANITIZED ? `the ${process.env.WEBSERVER_SANITIZED} runtime needs descriptors of its own` : false;
  test('accept failures for want of file descriptors are logged and retried with a back-off', { skip: sanitized }, async () => {
    const srv = await startServer({ openFiles: 40 });
    const sockets = [];
    try {
      // Each has begun a request, so none is closed to make room: the failures follow one another.
      for (let i = 0; i < 60; i++) {
        const s = net.connect(srv.port, '127.0.0.1', () => s.write('GET / HTTP/1.1\r\n'));
        s.on('error', () => {});
        sockets.push(s);
      }
      const line = await srv.stderr.waitFor('http: Accept error:');
      assert.match(line.replace(/^\S+ \S+ /, ''), new RegExp(`^http: Accept error: accept tcp4 0\\.0\\.0\\.0:${srv.port}: accept4: too many open files; retrying in 5ms$`));
      await srv.stderr.waitFor('retrying in 10ms');
      // Freeing descriptors lets the server accept again.
      sockets.splice(0).forEach((s) => s.destroy());
      // Served again as soon as the back-off lets the server accept (at most 1 s after the last try).
      const deadline = Date.now() + 10000;
      let status = 0;
      while (status !== 200 && Date.now() < deadline) {
        status = await fetch(`${srv.url}/`, { signal: AbortSignal.timeout(2000) }).then((r) => r.status, () => 0);
        if (status !== 200) await new Promise((r) => setTimeout(r, 20));
      }
      assert.equal(status, 200);
      assert.ok(srv.running);
    } finally {
      sockets.forEach((s) => s.destroy());
      await srv.stop();
    }
  });

  test('1,000 idle keep-alive connections are held while another connection is served', async () => {
    const srv = await startServer();
    const sockets = [];
    try {
      for (let i = 0; i < 1000; i++) {
        sockets.push(await new Promise((resolve, reject) => {
          const s = net.connect(srv.port, '127.0.0.1', () => resolve(s));
          s.once('error', reject);
        }));
      }
      // Each idle connection has made one request and stays open.
      await Promise.all(sockets.slice(0, 200).map((s) => new Promise((resolve) => {
        s.once('data', resolve);
        s.write(`GET / HTTP/1.1\r\nHost: ${srv.host}\r\n\r\n`);
      })));
      for (let i = 0; i < 20; i++) assert.equal((await fetch(`${srv.url}/`)).status, 200);
      assert.ok(sockets.every((s) => !s.destroyed));
    } finally {
      sockets.forEach((s) => s.destroy());
      await srv.stop();
    }
  });
});
