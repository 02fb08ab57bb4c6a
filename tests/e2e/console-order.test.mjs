// A line comes before the answer it is about: a client that holds an answer finds the line on the
// server's standard output (or standard error) already. The server writes its streams into files
// here, read at once after each answer, so that no pipe between them can make a line look late.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { binaryPath, freePort, makeWebRoot, tempDir, waitForPort } from './lib/server.mjs';
import { startPeer } from './lib/peer.mjs';
import { openGateway } from './lib/gateway.mjs';

// ORDER_COUNT in the environment: more requests of each kind (the default keeps the run short).
const COUNT = Number(process.env.ORDER_COUNT ?? 300);

describe('lines before the answers they precede', () => {
  let backend;
  let proc;
  let port;
  let outFile;
  let errFile;
  let exited;

  before(async () => {
    backend = await startPeer('backend.mjs');
    const work = await tempDir('order-');
    outFile = path.join(work, 'stdout');
    errFile = path.join(work, 'stderr');
    port = await freePort();
    const out = fs.openSync(outFile, 'w');
    const err = fs.openSync(errFile, 'w');
    proc = spawn(binaryPath('webserver'), [], {
      env: {
        PATH: '/nonexistent',
        HOME: process.env.HOME ?? '/root',
        USER: process.env.USER ?? 'root',
        VQ_WEBSERVER_PORT: `:${port}`,
        VQ_WEB_ROOT: await makeWebRoot(),
        VQ_FACE_URL: 'http://127.0.0.1',
        VQ_FACE_PORT: `:${backend.port}`,
      },
      cwd: work,
      stdio: ['ignore', out, err],
    });
    fs.closeSync(out);
    fs.closeSync(err);
    exited = new Promise((resolve) => proc.once('exit', resolve));
    await waitForPort(port, exited);
  });
  after(async () => {
    proc?.kill('SIGKILL');
    await exited;
    backend?.stop();
  });

  const stdout = () => fs.readFileSync(outFile, 'utf8');
  const stderr = () => fs.readFileSync(errFile, 'utf8');
  // Sends one gateway request; resolves with its reply and both streams as they stood the moment
  // the reply arrived.
  const askAndLook = (ws, payload) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no reply in time')), 10000);
    ws.once('message', (data) => {
      const seen = { out: stdout(), err: stderr() };
      clearTimeout(timer);
      resolve([JSON.parse(data.toString()), seen]);
    });
    ws.send(JSON.stringify(payload));
  });

  test(`${COUNT} page requests on one connection: each header line is out before its answer`, async () => {
    // A raw keep-alive connection, looked at the moment each answer's last byte arrives.
    const sock = net.connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
    const late = [];
    try {
      let pending = Buffer.alloc(0);
      let waiting = null;
      sock.on('data', (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        const head = pending.indexOf('\r\n\r\n');
        if (head < 0 || !waiting) return;
        const length = Number(/\r\ncontent-length: (\d+)/i.exec(pending.subarray(0, head).toString())?.[1] ?? 0);
        if (pending.length < head + 4 + length) return;
        const done = waiting;
        waiting = null;
        done(stdout());  // read at once, before anything else runs
        pending = pending.subarray(head + 4 + length);
      });
      for (let i = 0; i < COUNT; i++) {
        // The page (entry page, a redirect, a client route) comes after the line in every case.
        const target = ['/', '/index.html', `/client/route/${i}`][i % 3];
        const seen = await new Promise((resolve) => {
          waiting = resolve;
          sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Seq: page-${i}\r\n\r\n`);
        });
        if (!seen.includes(`X-Seq:[page-${i}]]\n`)) late.push(i);
      }
    } finally {
      sock.destroy();
    }
    assert.deepEqual(late, [], 'answers that came before their header line');
  });

  test(`${COUNT} relayed posts: each answer line is out before its reply`, async () => {
    const ws = await openGateway(`ws://127.0.0.1:${port}/ws`);
    try {
      assert.ok(stdout().includes('WS Header:  map['), 'the upgrade line comes before the first reply');
      const late = [];
      for (let i = 0; i < COUNT; i++) {
        const [reply, seen] = await askAndLook(ws, { method: 'post', controller: `seq/${i}`, data: '{}' });
        assert.equal(reply.path, `/seq/${i}`);
        const line = `BackEndRequest Response from back...  {"ok":true,"method":"POST","path":"/seq/${i}","httpVersion":"1.1"}\n`;
        if (!seen.out.includes(line)) late.push(i);
      }
      assert.deepEqual(late, [], 'replies that came before their console line');
    } finally {
      ws.terminate();
    }
  });

  test('a failed relay: its console line and its logger line are out before the error reply', async () => {
    const ws = await openGateway(`ws://127.0.0.1:${port}/ws`);
    try {
      const late = [];
      for (let i = 0; i < 30; i++) {
        const controller = `close?n=${i}`;
        const [reply, seen] = await askAndLook(ws, { method: i % 2 ? 'post' : 'get', controller, data: '' });
        assert.equal(reply.error?.message, 'not response vq');
        const url = `"http://127.0.0.1:${backend.port}/${controller}": EOF`;
        if (!seen.out.includes(`Error response from back...  ${i % 2 ? 'Post' : 'Get'} ${url}\n`)) late.push(`stdout ${i}`);
        if (!seen.err.includes(`BackEndRequest failed: ${i % 2 ? 'Post' : 'Get'} ${url}\n`)) late.push(`stderr ${i}`);
      }
      assert.deepEqual(late, [], 'error replies that came before their lines');
    } finally {
      ws.terminate();
    }
  });

  test('a page that closes: the read failure is logged before the connection is closed', async () => {
    for (let i = 0; i < 20; i++) {
      const ws = await openGateway(`ws://127.0.0.1:${port}/ws`);
      const before = (stderr().match(/read failed: websocket: close 1001 \(going away\)\n/g) ?? []).length;
      // The server answers the close frame, logs, then closes: once the connection has ended the
      // line is there.
      await new Promise((resolve) => {
        ws.once('close', resolve);
        ws.close(1001);
      });
      const after = (stderr().match(/read failed: websocket: close 1001 \(going away\)\n/g) ?? []).length;
      assert.equal(after, before + 1, `close ${i}: the connection ended before its logger line`);
    }
  });
});
