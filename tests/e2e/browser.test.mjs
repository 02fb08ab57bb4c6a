// The demo page in headless Chromium against the built server and the sample backend: entry page
// and client routes, the visitor cookie, the gateway console relaying through the backend, the
// daemon log view, the error record of a stopped backend, and stopping the server from the page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, BUILD, tempDir } from './lib/server.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '../..');
const DEMO_ROOT = path.join(repo, 'examples/www');
const ARTIFACTS = path.join(here, 'artifacts');
const LOG_FILE = path.join(BUILD, 'testlog/messages');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A system log with two daemon entries among other programs' lines; the CR LF ending, the two
// blanks and the [12xx] tag are read like the others.
const LOG_LINES = [
  'Dec 14 09:26:59 localhost systemd[1]: Starting the control daemon...',
  'Dec 14 09:27:00 localhost tolmad[1234]: starting, version 4.2.1\r',
  'Dec 14 09:27:01 localhost kernel: [  12.5] eth0: link up',
  'Dec 14 09:27:05 localhost tolmad[12xx]:   camera <b>cam-01</b> connected',
];
const LOG_ENTRIES = [
  ['1', 'Dec 14 09:27:00', '0', 'starting, version 4.2.1'],
  ['3', 'Dec 14 09:27:05', '0', 'camera <b>cam-01</b> connected'],
];

async function writeLog(text) {
  await fs.mkdir(path.dirname(LOG_FILE), { recursive: true });
  await fs.writeFile(LOG_FILE, text);
}

// The sample backend as a process on a free loopback port.
async function startBackend() {
  const proc = spawn(process.execPath, [path.join(repo, 'examples/backend/server.mjs'), '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`sample backend did not start: ${out}`)), 10000);
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    proc.once('exit', () => { clearTimeout(timer); reject(new Error(`sample backend exited: ${out}`)); });
  });
  proc.stdout.resume();
  return {
    port,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function shoot(page, name) {
  await fs.mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `browser-${name}.png`), fullPage: true });
}

// Sends one request from the gateway console and returns the reply exactly as received (raw view).
async function sendFromConsole(page, { controller, method, data }) {
  const before = await page.locator('#history li').count();
  await page.fill('#req-controller', controller);
  await page.check(`input[name="method"][value="${method}"]`, { force: true });
  await page.fill('#req-data', data);
  await page.click('#send');
  await page.locator('#history li').nth(before).waitFor();
  await page.locator('#reply-meta .badge:not(.k-waiting)').waitFor();
  await page.click('[data-reply-mode="raw"]');
  return {
    raw: await page.locator('#reply').textContent(),
    badge: await page.locator('#reply-meta .badge').textContent(),
  };
}

async function logTable(page) {
  return page.locator('#log-rows tr').evaluateAll((rows) => rows.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
}

describe('the demo page in a browser', { timeout: 120000 }, () => {
  let backend;
  let server;
  let context;
  let page;
  let profile;
  const pageErrors = [];

  let webRoot;
  before(async () => {
    await writeLog(LOG_LINES.join('\n') + '\n');
    // The demo as `make demo` serves it: its assets with their .br and .gz siblings.
    webRoot = await tempDir('demo-root-');
    await fs.cp(DEMO_ROOT, webRoot, { recursive: true });
    execFileSync(path.join(repo, 'examples/precompress'), [webRoot], { stdio: 'ignore' });
    backend = await startBackend();
    server = await startServer({
      binary: 'webserver-testlog',
      webRoot,
      env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.port}` },
    });
    profile = await tempDir('chromium-profile-');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 860 },
    });
    context.setDefaultTimeout(10000);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (err) => pageErrors.push(err.message));
  });

  after(async () => {
    await context?.close();
    await server?.stop();
    await backend?.stop();
    if (profile) await fs.rm(profile, { recursive: true, force: true });
    if (webRoot) await fs.rm(webRoot, { recursive: true, force: true });
  });

  test('the page and its assets arrive in a coding the browser accepts, and it decodes them', async () => {
    const seen = new Map();
    const onResponse = (res) => seen.set(new URL(res.url()).pathname, res);
    page.on('response', onResponse);
    await page.goto(`${server.url}/`);
    await page.locator('section[data-view="home"]').waitFor({ state: 'visible' });
    page.off('response', onResponse);
    for (const name of ['/', '/static/app.js', '/static/style.css']) {
      const res = seen.get(name);
      assert.ok(res, `${name} was loaded`);
      const accepted = (await res.request().allHeaders())['accept-encoding'] ?? '';
      const want = /\bbr\b/.test(accepted) ? 'br' : 'gzip';
      const headers = await res.allHeaders();
      assert.equal(headers['content-encoding'], want, `${name} with Accept-Encoding ${accepted}`);
      assert.equal(headers.vary, 'Accept-Encoding', name);
      const file = path.join(webRoot, name === '/' ? 'index.html' : name);
      const stored = await fs.stat(`${file}.${want === 'br' ? 'br' : 'gz'}`);
      assert.equal(headers['content-length'], String(stored.size), name);
      assert.deepEqual(await res.body(), await fs.readFile(file), `${name} decoded`);
    }
    assert.deepEqual(pageErrors, []);
  });

  test('the entry page answers "/" and every client route, and the page shows that route\'s view', async () => {
    const entry = await fs.readFile(path.join(webRoot, 'index.html'), 'utf8');
    const cases = [
      { path: '/', view: 'home', heading: 'Overview' },
      { path: '/log', view: 'log', heading: 'Daemon log' },
      { path: '/gateway', view: 'gateway', heading: 'Gateway console' },
      { path: '/settings/network', view: 'missing', heading: 'No such view' },
    ];
    for (const c of cases) {
      const res = await page.goto(server.url + c.path);
      assert.equal(res.status(), 200, c.path);
      assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8', c.path);
      assert.equal(await res.text(), entry, `${c.path} is answered with the entry page`);
      const section = page.locator(`section[data-view="${c.view}"]`);
      await section.waitFor({ state: 'visible' });
      assert.equal((await section.locator('h1').textContent()).trim(), c.heading, c.path);
      assert.equal(await page.locator('section[data-view]:visible').count(), 1, `${c.path} shows one view`);
      await shoot(page, `route-${c.view}`);
    }
    // Navigation inside the page changes the view without loading the entry page again.
    await page.goto(`${server.url}/`);
    let loads = 0;
    page.on('load', () => { loads += 1; });
    await page.click('nav a[href="/log"]');
    await page.locator('section[data-view="log"]').waitFor({ state: 'visible' });
    assert.equal(new URL(page.url()).pathname, '/log');
    await page.goBack();
    await page.locator('section[data-view="home"]').waitFor({ state: 'visible' });
    assert.equal(loads, 0);
  });

  test('every answer through "/" sets a new visitor cookie "_a" that expires in 72 hours', async () => {
    const values = [];
    // Fresh addresses: the browser may answer a page it has already loaded from its cache.
    for (const p of ['/log?visit=1', '/?visit=2']) {
      const res = await page.goto(server.url + p);
      const field = await res.headerValue('set-cookie');
      assert.match(field, /^_a=[A-Za-z]{33}; Expires=\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/);
      const cookie = (await context.cookies(server.url)).find((c) => c.name === '_a');
      assert.ok(cookie, 'the browser keeps the cookie');
      assert.match(cookie.value, /^[A-Za-z]{33}$/);
      const hours = (cookie.expires * 1000 - Date.now()) / 3600e3;
      assert.ok(hours > 71.9 && hours <= 72, `expires in ${hours} hours`);
      values.push(cookie.value);
    }
    assert.notEqual(values[0], values[1]);
    await page.locator('#fact-cookie', { hasText: 'set (33 letters)' }).waitFor();
  });

  test('the page opens the gateway on its own origin and the server upgrades it', async () => {
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(`${server.url}/gateway`);
    await page.locator('#conn[data-state="open"]').waitFor();
    assert.deepEqual(sockets, [`ws://127.0.0.1:${server.port}/ws`]);
    const header = await server.stdout.waitFor(`Origin:[${server.url}]`);
    assert.match(header, /^WS Header:  map\[/);
    assert.ok(!server.logLines().some((l) => l.startsWith('upgrade failed')), server.logLines().join('\n'));
  });

  test('the console relays requests through the sample backend and shows each reply with its controller', async () => {
    await page.goto(`${server.url}/gateway`);
    const post = await sendFromConsole(page, { controller: 'echo', method: 'post', data: '{"n":1}' });
    assert.equal(post.raw, '{"bytes":7,"controller":"echo","isJson":true,"method":"POST","received":{"n":1}}');
    assert.equal(post.badge, 'reply');
    await server.stdout.waitFor('BackEndRequest Response from back...  {"method":"POST"');

    const get = await sendFromConsole(page, { controller: 'status', method: 'get', data: 'ignored' });
    const reply = JSON.parse(get.raw);
    assert.equal(reply.controller, 'status');
    assert.equal(reply.service, 'sample backend');
    assert.deepEqual(Object.keys(reply), [...Object.keys(reply)].sort(), 'keys come sorted');

    // The formatted view shows the same object; the history keeps both requests, newest first.
    await page.click('[data-reply-mode="pretty"]');
    assert.deepEqual(JSON.parse(await page.locator('#reply').textContent()), reply);
    assert.deepEqual(await page.locator('#history .h-controller').allTextContents(), ['status', 'echo']);
    await page.locator('#history .history-item').nth(1).click();
    assert.equal(await page.locator('#reply-meta .reply-what').textContent(), 'post echo');
    await shoot(page, 'gateway-relay');
  });

  test('the log view shows the daemon entries of the log file as a table', async () => {
    await page.goto(`${server.url}/log`);
    await page.locator('#log-rows tr').first().waitFor();
    assert.deepEqual(await logTable(page), LOG_ENTRIES);
    assert.match(await page.locator('#log-status').textContent(), /^2 entries/);
    await shoot(page, 'log');
    await page.fill('#log-filter', 'CAMERA');
    assert.deepEqual(await logTable(page), [LOG_ENTRIES[1]]);
  });

  test('the log view tells apart no daemon entries and no answer, and the gateway serves on', async () => {
    await page.goto(`${server.url}/log`);
    await page.locator('#log-rows tr').first().waitFor();
    const cases = [
      { log: 'Dec 14 09:27:01 localhost kernel: nothing of the daemon\n', status: /^No entries of the daemon/ },
      { log: '', status: /^No answer: the log file is missing, unreadable or empty/ },
      { log: null, status: /^No answer: the log file is missing, unreadable or empty/ },
      { log: LOG_LINES.join('\n'), status: /^2 entries/, rows: LOG_ENTRIES },
    ];
    for (const c of cases) {
      if (c.log === null) await fs.rm(LOG_FILE, { force: true });
      else await writeLog(c.log);
      await page.click('#log-refresh');
      await page.locator('#log-status', { hasText: c.status }).waitFor();
      assert.deepEqual(await logTable(page), c.rows ?? [], String(c.status));
    }
    // The same connection still carries a relayed request.
    await page.click('nav a[href="/gateway"]');
    const echo = await sendFromConsole(page, { controller: 'echo', method: 'post', data: '"after the log"' });
    assert.equal(JSON.parse(echo.raw).received, 'after the log');
  });

  test('a stopped backend gives the error record with the request\'s controller', async () => {
    await backend.stop();
    await page.goto(`${server.url}/gateway`);
    const failed = await sendFromConsole(page, { controller: 'echo', method: 'post', data: '{}' });
    assert.equal(failed.raw, '{"status":{"Code":404,"info":"echo"},"error":{"code":404,"message":"not response vq","from":"webserver"}}');
    assert.equal(failed.badge, 'relay failed');
    assert.ok(server.logLines().some((l) => l.startsWith('BackEndRequest failed: ')), server.logLines().join('\n'));
    await page.click('[data-reply-mode="pretty"]');
    await shoot(page, 'gateway-error');
  });

  test('"Stop server" ends the server with exit status 0', async () => {
    await page.goto(`${server.url}/`);
    await page.locator('#conn[data-state="open"]').waitFor();
    await page.click('#stop-open');
    await page.click('#stop-confirm');
    const { code, signal } = await within(server.exited, 10000, 'the server ends');
    assert.equal(code, 0);
    assert.equal(signal, null);
    await page.locator('#stopped-banner').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#conn').getAttribute('data-state'), 'stopped');
    await shoot(page, 'stopped');
    assert.deepEqual(pageErrors, []);
  });
});
