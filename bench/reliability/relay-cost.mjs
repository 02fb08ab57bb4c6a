// Callgrind instructions per relayed round trip: one page relays a small backend reply (47 bytes)
// N times, then 3 N times, one after another, the server under callgrind on core 12; the difference
// of the two runs' instructions over 2 N leaves start-up out. Loopback only.
//   node bench/reliability/relay-cost.mjs WEBSERVER [N=1000]
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http'; import os from 'node:os'; import path from 'node:path'; import net from 'node:net'; import fs from 'node:fs'; import { createRequire } from 'node:module';
const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');
const [bin, n = '1000'] = process.argv.slice(2);
const N = Number(n);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const backend = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end('{"n":1,"ok":true,"text":"a reply of the backend"}'); });
await new Promise((r) => backend.listen(0, '127.0.0.1', r));
const port = await new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-cost-')); fs.mkdirSync(`${dir}/www`); fs.mkdirSync(`${dir}/bin`); fs.writeFileSync(`${dir}/bin/xdg-open`, '#!/bin/sh\n', { mode: 0o755 });
const env = { PATH: `${dir}/bin:${process.env.PATH}`, HOME: dir, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: `${dir}/www`, VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backend.address().port}` };
async function run(count) {
  const proc = spawn('taskset', ['-c', '12', 'valgrind', '--tool=callgrind', `--callgrind-out-file=${dir}/cg.${count}`, bin], { env, stdio: 'ignore' });
  for (let i = 0; i < 400; i++) { try { await fetch(`http://127.0.0.1:${port}/`); break; } catch { await sleep(100); } }
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
  await new Promise((r) => ws.once('open', r));
  const one = () => new Promise((r) => { ws.once('message', r); ws.send('{"controller":"small","method":"get","data":""}'); });
  for (let i = 0; i < count; i++) await one();
  ws.terminate();
  proc.kill('SIGTERM');
  await new Promise((r) => proc.on('exit', r));
  const text = spawnSync('callgrind_annotate', ['--threshold=100', `${dir}/cg.${count}`], { encoding: 'utf8', maxBuffer: 1 << 28 }).stdout;
  return Number(/([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS/.exec(text)[1].replaceAll(',', ''));
}
const a = await run(N), b2 = await run(3 * N);
console.log(`${bin}: ${((b2 - a) / (2 * N)).toFixed(0)} instructions per relay (runs of ${N} and ${3 * N} relays)`);
backend.close(); fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
