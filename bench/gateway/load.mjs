// Load client: C connections, each sending one small text message, awaiting the reply, and
// repeating. Counts round trips during the measured window (after a warm-up), their latencies
// (p50, p99), and the server process's CPU time (user + system, from /proc) over the same window.
//   node load.mjs URL CONNECTIONS WARMUP_S SECONDS SERVER_PID MESSAGE
import fs from 'node:fs';
import { createRequire } from 'node:module';

// `ws` comes from the end-to-end suite's packages.
const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');

const [url, c, warm, secs, pid, message] = process.argv.slice(2);
const C = Number(c);
const ticks = 100; // USER_HZ

function cpuSeconds(statPath = `/proc/${pid}/stat`) {
  const stat = fs.readFileSync(statPath, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

// The CPU seconds of each of the server's threads so far.
function threadSeconds() {
  const out = new Map();
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try { out.set(t, cpuSeconds(`/proc/${pid}/task/${t}/stat`)); } catch { /* ended */ }
  }
  return out;
}

let counting = false;
let count = 0;
let bytes = 0;  // reply payload received in the window
const latencies = [];
let stop = false;
const sockets = [];
await Promise.all(Array.from({ length: C }, () => new Promise((resolve, reject) => {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  let sentAt = 0n;
  ws.on('open', () => { sockets.push(ws); resolve(); });
  ws.on('error', reject);
  ws.on('message', (data) => {
    if (counting) {
      count++;
      bytes += data.length;
      latencies.push(Number(process.hrtime.bigint() - sentAt) / 1e6);
    }
    if (!stop) {
      sentAt = process.hrtime.bigint();
      ws.send(message);
    }
  });
  ws.sendFirst = () => { sentAt = process.hrtime.bigint(); ws.send(message); };
})));
for (const ws of sockets) ws.sendFirst();
await new Promise((r) => setTimeout(r, Number(warm) * 1000));
const cpu0 = cpuSeconds();
const threads0 = threadSeconds();
const t0 = process.hrtime.bigint();
counting = true;
await new Promise((r) => setTimeout(r, Number(secs) * 1000));
counting = false;
const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
const cpu = cpuSeconds() - cpu0;
// Threads that worked: more than 5 % of a core over the window.
let threadsWorking = 0;
for (const [t, s] of threadSeconds()) if (s - (threads0.get(t) ?? 0) > 0.05 * elapsed) threadsWorking++;
stop = true;
for (const ws of sockets) ws.terminate();
latencies.sort((a, b) => a - b);
const q = (p) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : null);
process.stdout.write(JSON.stringify({ roundTrips: count, perSecond: count / elapsed, serverCpu: cpu, perCpuSecond: cpu > 0 ? count / cpu : null,
  bytesPerSecond: bytes / elapsed, bytesPerCpuSecond: cpu > 0 ? bytes / cpu : null,
  p50Ms: q(0.5), p99Ms: q(0.99), threadsWorking }) + '\n');
process.exit(0);
