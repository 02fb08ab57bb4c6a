// Memory of range requests that nobody reads: N connections each ask a 1 MiB file for R one-byte
// ranges ("0-0,0-0,...", which add up to less than the file) and never read the answer. Prints
// the server's resident memory before, at its peak (VmHWM) and after the connections closed.
//   node bench/static/ranges-rss.mjs BUILD_DIR [CONNECTIONS=50] [RANGES=250000]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [build = 'build', conns = '50', nranges = '250000'] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ranges-rss-'));
fs.mkdirSync(path.join(tmp, 'www/static'), { recursive: true });
fs.writeFileSync(path.join(tmp, 'www/index.html'), '<!doctype html>\n');
fs.writeFileSync(path.join(tmp, 'www/static/1m.bin'), Buffer.alloc(1 << 20, 'x'));
fs.mkdirSync(path.join(tmp, 'bin'));
fs.writeFileSync(path.join(tmp, 'bin/xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });

const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(path.resolve(build, 'webserver'), [], {
  env: { ...process.env, PATH: `${tmp}/bin:${process.env.PATH}`, VQ_WEB_ROOT: path.join(tmp, 'www'), VQ_WEBSERVER_PORT: `:${port}` },
  stdio: ['ignore', 'ignore', 'ignore'],
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const status = (field) => {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${server.pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
};
try {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((r) => { const s = net.connect(port, '127.0.0.1', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); });
    if (ok) break;
    await sleep(50);
  }
  const before = status('VmRSS');
  const head = `GET /static/1m.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=${Array(Number(nranges)).fill('0-0').join(',')}\r\n\r\n`;
  const sockets = [];
  for (let i = 0; i < Number(conns); i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.pause();  // never read
    s.write(head);
    sockets.push(s);
  }
  await sleep(5000);
  const held = status('VmRSS');
  for (const s of sockets) s.destroy();
  await sleep(5000);
  const after = status('VmRSS');
  console.log(`${conns} unread requests of ${nranges} one-byte ranges against a 1 MiB file:`);
  console.log(`RSS before ${before.toFixed(1)} MiB, with them held ${held.toFixed(1)} MiB, peak ${status('VmHWM').toFixed(1)} MiB, 5 s after they closed ${after.toFixed(1)} MiB`);
} finally {
  server.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
}
