// Whether listing a large directory holds up the other connections of the server's loops. Two probe
// connections are opened first, one after the other, then the listing's own: the server hands
// connections to its loops in turn, so with two loops the first probe shares the listing's loop and
// the second does not. Each probe fetches a small file back to back; the directory's cache is
// dropped first when the system lets us (root only). Prints the listing's time and, per probe, the
// small requests' latencies before the listing and while it ran.
import http from 'node:http';
import fs from 'node:fs';

const [port, dirPath, cache = 'cold', settleMs = '500'] = process.argv.slice(2);

function get(agent, path) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port: Number(port), path, agent }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ started, ended: process.hrtime.bigint(), status: res.statusCode, bytes }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('timeout')));
  });
}

const ms = (ns) => Number(ns) / 1e6;
const probes = [];
for (let i = 0; i < 2; i++) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  await get(agent, '/app.js');  // opens this probe's connection before the next one
  probes.push({ agent, samples: [] });
}
const lister = new http.Agent({ keepAlive: true, maxSockets: 1 });

let running = true;
const loops = probes.map(async (p) => {
  while (running) p.samples.push(await get(p.agent, '/app.js'));
});
await new Promise((r) => setTimeout(r, Number(settleMs)));
let cold = false;
if (cache === 'cold') {
  try {
    fs.writeFileSync('/proc/sys/vm/drop_caches', '3');
    cold = true;
  } catch {}
}
const listing = await get(lister, dirPath);
await new Promise((r) => setTimeout(r, 100));
running = false;
await Promise.all(loops);
for (const a of [...probes.map((p) => p.agent), lister]) a.destroy();

function stats(list) {
  const lat = list.map((s) => ms(s.ended - s.started)).sort((a, b) => a - b);
  if (lat.length === 0) return 'no samples';
  return `n=${lat.length} p50=${lat[Math.floor(lat.length / 2)].toFixed(2)}ms max=${lat[lat.length - 1].toFixed(2)}ms`;
}
const label = cold ? 'cold cache' : cache === 'cold' ? 'warm cache: drop_caches not allowed' : 'warm cache';
console.log(`listing ${dirPath}: ${listing.status}, ${listing.bytes} bytes in ${ms(listing.ended - listing.started).toFixed(1)} ms (${label})`);
probes.forEach((p, i) => {
  const before = p.samples.filter((s) => s.ended < listing.started);
  const during = p.samples.filter((s) => s.started <= listing.ended && s.ended >= listing.started);
  console.log(`  probe on ${i === 0 ? "the listing's loop" : 'the other loop'}: before ${stats(before)}; during ${stats(during)}`);
});
