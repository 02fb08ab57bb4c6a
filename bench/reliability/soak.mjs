// Gateway soak and a slow backend, loopback only, bounded in time and count:
//   PAGES gateway connections held for SECONDS, each relaying one request to a real backend every
//   INTERVAL ms (jittered): requests sent, replies received, lost, server RSS before, at the end and
//   at its peak;
//   a backend that drips its reply one byte per 100 ms for DRIP seconds while another page relays:
//   the dripping page's answer time and the other page's p50/p99.
// Usage: node bench/reliability/soak.mjs WEBSERVER [PAGES] [SECONDS] [INTERVAL_MS] [DRIP_SECONDS]
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import { startRelayingGateway } from '../gateway/relaying.mjs';

const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');
const [binary, pagesArg = '10000', secondsArg = '60', intervalArg = '4000', dripArg = '20'] = process.argv.slice(2);
const PAGES = Number(pagesArg), SECONDS = Number(secondsArg), INTERVAL = Number(intervalArg), DRIP = Number(dripArg);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const open = (url) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  ws.once('open', () => resolve(ws));
  ws.once('error', reject);
});
async function status(pid, field) {
  const s = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(s)[1]) / 1024;
}
function relay(ws, controller) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    ws.once('message', (d) => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, text: d.toString() }));
    ws.send(JSON.stringify({ method: 'get', controller }));
  });
}
const q = (a, p) => a[Math.min(a.length - 1, Math.floor(p * a.length))];

let gateway;
try {
  gateway = await startRelayingGateway(binary, 'soak-');
  const { server, backendPort, url } = gateway;
  const rssBefore = await status(server.pid, 'VmRSS');

  // Soak: every page relays on its own timer; each request must get exactly one reply.
  const pages = [];
  for (let i = 0; i < PAGES; i += 500) {
    pages.push(...await Promise.all(Array.from({ length: Math.min(500, PAGES - i) }, () => open(url))));
  }
  let sent = 0, answered = 0, wrong = 0;
  const end = Date.now() + SECONDS * 1000;
  await Promise.all(pages.map(async (ws) => {
    await sleep(Math.random() * INTERVAL);
    while (Date.now() < end) {
      sent++;
      const r = await relay(ws, 'json');
      answered++;
      if (!r.text.includes('"ok":true')) wrong++;
      await sleep(INTERVAL * (0.5 + Math.random()));
    }
  }));
  const rssAfter = await status(server.pid, 'VmRSS');
  const rssPeak = await status(server.pid, 'VmHWM');
  for (const ws of pages) ws.terminate();
  console.log(`soak: ${PAGES} pages for ${SECONDS} s: ${answered} of ${sent} answered, ${wrong} wrong, ${sent - answered} lost; ` +
    `server RSS ${rssBefore.toFixed(1)} MiB before, ${rssAfter.toFixed(1)} MiB at the end, peak ${rssPeak.toFixed(1)} MiB`);

  // Slow drip beside another page's relays.
  const dripper = await open(url);
  const other = await open(url);
  const dripped = relay(dripper, `drip/${DRIP}`);
  const lat = [];
  const dripEnd = Date.now() + (DRIP - 1) * 1000;
  while (Date.now() < dripEnd) lat.push((await relay(other, 'json')).ms);
  const d = await dripped;
  lat.sort((a, b) => a - b);
  console.log(`drip: a reply dripped over ${DRIP} s answered after ${(d.ms / 1000).toFixed(1)} s (${d.text.length} bytes); ` +
    `another page meanwhile: ${lat.length} relays, p50 ${q(lat, 0.5).toFixed(2)} ms, p99 ${q(lat, 0.99).toFixed(2)} ms; ` +
    `server still ${server.exitCode === null ? 'running' : 'gone'}`);
  dripper.terminate();
  other.terminate();
} finally {
  await gateway?.stop();
}
