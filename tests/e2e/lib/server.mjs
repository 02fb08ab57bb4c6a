// Starts the built server as a process for end-to-end tests: a given environment, a temporary web
// root, a recording "xdg-open" first on PATH, stdout and stderr captured line by line.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
export const BUILD = process.env.WEBSERVER_BUILD ?? path.resolve(here, '../../../build');
export const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

// A binary of the build folder by name, or any binary by its absolute path.
export function binaryPath(name = 'webserver') {
  return path.isAbsolute(name) ? name : path.join(BUILD, name);
}

// A TCP port that was free a moment ago on loopback.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function tempDir(prefix = 'webserver-e2e-') {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// Writes a tree of files: { 'index.html': '<html>', 'static/app.js': '...' } (Buffers allowed).
export async function writeTree(root, files) {
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(root, name);
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, content);
  }
  return root;
}

export async function makeWebRoot(files = { 'index.html': '<!doctype html><title>entry</title>\n' }) {
  return writeTree(await tempDir('webroot-'), files);
}

class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        this.push(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
      }
    });
    stream.on('end', () => {
      if (partial) this.push(partial);
      partial = '';
    });
  }
  push(line) {
    this.lines.push(line);
    this.waiters = this.waiters.filter((w) => !w(line));
  }
  // Resolves with the first line (already seen or coming) that matches.
  waitFor(match, timeoutMs = 5000) {
    const test = typeof match === 'string' ? (l) => l.includes(match) : (l) => match.test(l);
    const seen = this.lines.find(test);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line matching ${match} within ${timeoutMs} ms; lines: ${JSON.stringify(this.lines)}`)), timeoutMs);
      this.waiters.push((line) => {
        if (!test(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }
}

// Starts the server. Options:
//   binary: 'webserver' | 'webserver-dev' | 'webserver-testlog', or an absolute path
//   env: variables to set (a value of undefined removes the variable); the fixture sets
//        VQ_WEBSERVER_PORT (":<free port>") and VQ_WEB_ROOT (a temporary web root) unless given.
//   webRoot: files for the temporary web root (object), or a directory path, or null for "leave unset".
//   args: command-line arguments; xdgOpen: false to leave "xdg-open" off PATH entirely.
//   openFiles: a lower open-file limit for the server process.
//   waitReady: wait until the port answers (default true unless args are given).
export async function startServer(opts = {}) {
  const { binary = 'webserver', args = [], xdgOpen = true, cwd } = opts;
  const work = await tempDir('server-');
  const bin = path.join(work, 'bin');
  await fs.mkdir(bin);
  const record = path.join(work, 'xdg-open.calls');
  if (xdgOpen) {
    await fs.writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`, { mode: 0o755 });
  }
  const port = opts.port ?? (await freePort());
  let webRoot = opts.webRoot;
  if (webRoot === undefined) webRoot = await makeWebRoot();
  else if (webRoot !== null && typeof webRoot === 'object') webRoot = await makeWebRoot(webRoot);

  const env = {
    PATH: xdgOpen ? `${bin}:${process.env.PATH}` : bin,
    HOME: process.env.HOME ?? '/root',
    USER: process.env.USER ?? 'root',
    VQ_WEBSERVER_PORT: `:${port}`,
  };
  if (webRoot !== null) env.VQ_WEB_ROOT = webRoot;
  // A sanitizer build writes its reports where the run asks (log_path), so that none is missed.
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  for (const [k, v] of Object.entries(opts.env ?? {})) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }

  // openFiles: a lower limit of open file descriptors for the server process.
  const [cmd, argv] = opts.openFiles
    ? ['/bin/sh', ['-c', `ulimit -n ${opts.openFiles} && exec "$0" "$@"`, binaryPath(binary), ...args]]
    : [binaryPath(binary), args];
  const proc = spawn(cmd, argv, { env, cwd: cwd ?? work, stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = new Lines(proc.stdout);
  const stderr = new Lines(proc.stderr);
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  let done = false;
  exited.then(() => { done = true; });

  const server = {
    proc,
    pid: proc.pid,
    port,
    host: `127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}`,
    wsUrl: `ws://127.0.0.1:${port}/ws`,
    webRoot,
    work,
    env,
    stdout,
    stderr,
    exited,
    get running() { return !done; },
    // Logger lines without their date-and-time prefix.
    logLines() { return stderr.lines.map((l) => l.replace(LOG_PREFIX, '')); },
    async browserCalls() {
      try {
        return (await fs.readFile(record, 'utf8')).split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    async stop() {
      if (!done) {
        proc.kill('SIGTERM');
        const timer = setTimeout(() => { if (!done) proc.kill('SIGKILL'); }, 3000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
  const waitReady = opts.waitReady ?? args.length === 0;
  if (waitReady) await waitForPort(port, exited);
  return server;
}

// Resolves once the port accepts a connection; rejects if the process ends first.
export async function waitForPort(port, exited, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let ended = false;
  exited?.then(() => { ended = true; });
  while (Date.now() < deadline) {
    if (ended) throw new Error('server exited before listening');
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`port ${port} did not answer within ${timeoutMs} ms`);
}

// Sends raw bytes and collects everything the server sends until it closes or goes quiet.
export async function rawExchange(port, bytes, { quietMs = 300, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const s = net.connect(port, '127.0.0.1');
    let quiet;
    const finish = () => { clearTimeout(quiet); clearTimeout(overall); s.destroy(); resolve(Buffer.concat(chunks)); };
    const overall = setTimeout(finish, timeoutMs);
    s.on('connect', () => { s.write(bytes); quiet = setTimeout(finish, quietMs); });
    s.on('data', (d) => { chunks.push(d); clearTimeout(quiet); quiet = setTimeout(finish, quietMs); });
    s.on('end', finish);
    s.on('close', finish);
    s.on('error', (e) => { if (chunks.length) finish(); else reject(e); });
  });
}
