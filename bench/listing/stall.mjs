// Whether a directory listing holds up other connections: keep-alive connections fetch a small
// file back to back while one request lists a large directory (its cache dropped first when the
// system lets us). Prints the listing's time and the small requests' latencies before and during it.
import http from 'node:http';
import fs from 'node:fs';

const [port, dirPath, connections = '8', settleMs = '1000', cache = 'cold'] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: Number(connections) });

function get(path) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port: Number(port), path, agent }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, status: res.statusCode, bytes, started }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('timeout')));
  });
}

const samples = [];
let running = true;
async function worker() {
  while (running) {
    const r = await get('/app.js');
    samples.push(r);
  }
}

function stats(list) {
  const ms = list.map((s) => s.ms).sort((a, b) => a - b);
  if (ms.length === 0) return 'no samples';
  const q = (p) => ms[Math.min(ms.length - 1, Math.floor(p * ms.length))].toFixed(2);
  return `n=${ms.length} p50=${q(0.5)}ms p99=${q(0.99)}ms max=${ms[ms.length - 1].toFixed(2)}ms`;
}

const workers = Array.from({ length: Number(connections) }, worker);
await new Promise((r) => setTimeout(r, Number(settleMs)));
let cold = false;
if (cache === 'cold') {
  try {
    fs.writeFileSync('/proc/sys/vm/drop_caches', '3');
    cold = true;
  } catch {}
}
const listStart = process.hrtime.bigint();
const listing = await get(dirPath);
const listEnd = process.hrtime.bigint();
await new Promise((r) => setTimeout(r, 200));
running = false;
await Promise.all(workers);
agent.destroy();

const before = samples.filter((s) => s.started < listStart);
// Requests that were in flight at some moment of the listing.
const during = samples.filter((s) => s.started <= listEnd && s.started + BigInt(Math.round(s.ms * 1e6)) >= listStart);
console.log(`listing ${dirPath}: ${listing.status}, ${listing.bytes} bytes in ${listing.ms.toFixed(1)} ms (${cold ? 'cold cache' : cache === 'cold' ? 'warm cache: drop_caches not allowed' : 'warm cache'})`);
console.log(`small requests before: ${stats(before)}`);
console.log(`small requests during: ${stats(during)}`);
