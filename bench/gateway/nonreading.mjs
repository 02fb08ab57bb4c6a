// Pages that do not read: a bystander page's relay latency and a static file's, on an idle server,
// then while PAGES other gateway connections ask for a 256 KiB reply every second and never read
// them. Prints the bystander's p50/p99 in both phases and their ratios, and the server's resident
// size.
//   node nonreading.mjs WEBSERVER_BINARY SECONDS PAGES
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import { startRelayingGateway } from './relaying.mjs';

const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');
const [binary, seconds = '10', pagesArg = '2000'] = process.argv.slice(2);
const PAGES = Number(pagesArg);

const open = (url) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  ws.once('open', () => resolve(ws));
  ws.once('error', reject);
});

async function files(url, secs) {
  const lat = [];
  let failed = 0;
  const end = Date.now() + secs * 1000;
  while (Date.now() < end) {
    const t0 = process.hrtime.bigint();
    const res = await fetch(url);
    await res.arrayBuffer();
    lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (res.status !== 200) failed++;
  }
  lat.sort((a, b) => a - b);
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  return { n: lat.length, failed, p50: q(0.5), p99: q(0.99), max: lat[lat.length - 1] };
}

async function bystander(url, secs) {
  const ws = await open(url);
  const lat = [];
  let failed = 0;
  const end = Date.now() + secs * 1000;
  while (Date.now() < end) {
    const t0 = process.hrtime.bigint();
    const reply = await new Promise((resolve) => { ws.once('message', (d) => resolve(d.toString())); ws.send('{"method":"get","controller":"json"}'); });
    lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (!reply.includes('"ok":true')) failed++;
  }
  ws.terminate();
  lat.sort((a, b) => a - b);
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  return { n: lat.length, failed, p50: q(0.5), p99: q(0.99), max: lat[lat.length - 1] };
}

async function rssMiB(pid) {
  const s = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(s)[1]) / 1024;
}

let gateway;
try {
  gateway = await startRelayingGateway(binary, 'nonreading-');
  const { server, backendPort, url, fileUrl } = gateway;

  await bystander(url, 1);  // warm-up
  const idle = await bystander(url, Number(seconds));
  const idleFile = await files(fileUrl, Number(seconds));
  const rssIdle = await rssMiB(server.pid);

  const pages = [];
  for (let i = 0; i < PAGES; i += 200) {
    const batch = await Promise.all(Array.from({ length: Math.min(200, PAGES - i) }, () => open(url)));
    for (const ws of batch) {
      ws.send(`{"method":"get","controller":"big/${256 * 1024}"}`);
      ws._socket.pause();  // never reads: the reply stays with the server and the kernel
      ws.asking = setInterval(() => ws.send(`{"method":"get","controller":"big/${256 * 1024}"}`), 1000);
    }
    pages.push(...batch);
  }
  // Until every page's request has reached the backend.
  for (let i = 0; i < 600; i++) {
    const recs = await (await fetch(`http://127.0.0.1:${backendPort}/_requests`)).json();
    if (recs.filter((r) => r.url.startsWith('/big/')).length >= PAGES) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const loaded = await bystander(url, Number(seconds));
  const loadedFile = await files(fileUrl, Number(seconds));
  const rssLoaded = await rssMiB(server.pid);
  for (const ws of pages) { clearInterval(ws.asking); ws.terminate(); }

  const f = (x) => x.toFixed(2);
  console.log(`bystander relays, ${seconds} s each (ms)`);
  console.log('| phase | relays | failed | p50 | p99 | max | server RSS |');
  console.log('|---|---|---|---|---|---|---|');
  console.log(`| idle server | ${idle.n} | ${idle.failed} | ${f(idle.p50)} | ${f(idle.p99)} | ${f(idle.max)} | ${rssIdle.toFixed(0)} MiB |`);
  console.log(`| ${PAGES} non-reading pages | ${loaded.n} | ${loaded.failed} | ${f(loaded.p50)} | ${f(loaded.p99)} | ${f(loaded.max)} | ${rssLoaded.toFixed(0)} MiB |`);
  console.log(`| idle server, file | ${idleFile.n} | ${idleFile.failed} | ${f(idleFile.p50)} | ${f(idleFile.p99)} | ${f(idleFile.max)} | |`);
  console.log(`| ${PAGES} non-reading pages, file | ${loadedFile.n} | ${loadedFile.failed} | ${f(loadedFile.p50)} | ${f(loadedFile.p99)} | ${f(loadedFile.max)} | |`);
  console.log(`p99 ratio: relay ${(loaded.p99 / idle.p99).toFixed(2)}x, file ${(loadedFile.p99 / idleFile.p99).toFixed(2)}x`);
} finally {
  await gateway?.stop();
}
