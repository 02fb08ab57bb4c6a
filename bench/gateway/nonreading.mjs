// Pages that do not read: a bystander page's relay latency and a static file's, on an idle server,
// then while PAGES other gateway connections ask for a 256 KiB reply every second and never read
// them. Prints the bystander's p50/p99 in both phases and their ratios, and the server's resident
// size.
// The non-reading pages run in a process of their own, so that their timers and sends do not
// delay the bystander's own measurements (one event loop for both would show its own stalls as
// the server's).
//   node nonreading.mjs WEBSERVER_BINARY SECONDS PAGES
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import { startRelayingGateway } from './relaying.mjs';

const WebSocket = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');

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

// The pages: PAGES connections that ask for a 256 KiB reply every second and never read; one line
// on stdout once every page has sent its first request.
async function runPages(url, n) {
  const pages = [];
  for (let i = 0; i < n; i += 200) {
    const batch = await Promise.all(Array.from({ length: Math.min(200, n - i) }, () => open(url)));
    for (const ws of batch) {
      ws.send(`{"method":"get","controller":"big/${256 * 1024}"}`);
      ws._socket.pause();  // never reads: the reply stays with the server and the kernel
      ws.asking = setInterval(() => ws.send(`{"method":"get","controller":"big/${256 * 1024}"}`), 1000);
    }
    pages.push(...batch);
  }
  process.stdout.write('open\n');
  process.on('SIGTERM', () => {
    for (const ws of pages) { clearInterval(ws.asking); ws.terminate(); }
    process.exit(0);
  });
}

if (process.argv[2] === '--pages') {
  await runPages(process.argv[3], Number(process.argv[4]));
} else {
  const [binary, seconds = '10', pagesArg = '2000'] = process.argv.slice(2);
  const PAGES = Number(pagesArg);
  let pagesGone = Promise.resolve();
  let stopPages = () => {};
  let gateway;
  try {
    gateway = await startRelayingGateway(binary, 'nonreading-');
    const { server, backendPort, url, fileUrl } = gateway;

    await bystander(url, 1);  // warm-up
    const idle = await bystander(url, Number(seconds));
    const idleFile = await files(fileUrl, Number(seconds));
    // The backend's own answer to the bystander's request, asked directly: what of the relay's
    // time is the backend's.
    const backendUrl = `http://127.0.0.1:${backendPort}/json`;
    const idleBackend = await files(backendUrl, Number(seconds));
    const rssIdle = await rssMiB(server.pid);

    const pagesProc = spawn(process.execPath, [new URL(import.meta.url).pathname, '--pages', url, String(PAGES)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    pagesGone = new Promise((r) => pagesProc.on('exit', r));
    stopPages = () => pagesProc.kill('SIGTERM');
    await new Promise((resolve, reject) => {
      pagesProc.stdout.once('data', resolve);
      pagesProc.once('exit', () => reject(new Error('the pages process ended early')));
    });
    // Until every page's request has reached the backend.
    for (let i = 0; i < 600; i++) {
      const recs = await (await fetch(`http://127.0.0.1:${backendPort}/_requests`)).json();
      if (recs.filter((r) => r.url.startsWith('/big/')).length >= PAGES) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    // Until every reply has reached the server: the backend (one Node thread) still writes the
    // 2,000 replies for a while after it has read their requests, and a bystander's relay measured
    // then would wait behind them in the backend. The server's resident size stops growing once
    // they are all held.
    for (let last = await rssMiB(server.pid), still = 0; still < 3;) {
      await new Promise((r) => setTimeout(r, 1000));
      const now = await rssMiB(server.pid);
      still = Math.abs(now - last) < 2 ? still + 1 : 0;
      last = now;
    }
    const loaded = await bystander(url, Number(seconds));
    const loadedFile = await files(fileUrl, Number(seconds));
    const loadedBackend = await files(backendUrl, Number(seconds));
    const rssLoaded = await rssMiB(server.pid);
    stopPages();
    await pagesGone;

    const f = (x) => x.toFixed(2);
    console.log(`bystander relays, ${seconds} s each (ms)`);
    console.log('| phase | relays | failed | p50 | p99 | max | server RSS |');
    console.log('|---|---|---|---|---|---|---|');
    console.log(`| idle server | ${idle.n} | ${idle.failed} | ${f(idle.p50)} | ${f(idle.p99)} | ${f(idle.max)} | ${rssIdle.toFixed(0)} MiB |`);
    console.log(`| ${PAGES} non-reading pages | ${loaded.n} | ${loaded.failed} | ${f(loaded.p50)} | ${f(loaded.p99)} | ${f(loaded.max)} | ${rssLoaded.toFixed(0)} MiB |`);
    console.log(`| idle server, file | ${idleFile.n} | ${idleFile.failed} | ${f(idleFile.p50)} | ${f(idleFile.p99)} | ${f(idleFile.max)} | |`);
    console.log(`| ${PAGES} non-reading pages, file | ${loadedFile.n} | ${loadedFile.failed} | ${f(loadedFile.p50)} | ${f(loadedFile.p99)} | ${f(loadedFile.max)} | |`);
    console.log(`| idle server, backend asked directly | ${idleBackend.n} | ${idleBackend.failed} | ${f(idleBackend.p50)} | ${f(idleBackend.p99)} | ${f(idleBackend.max)} | |`);
    console.log(`| ${PAGES} non-reading pages, backend asked directly | ${loadedBackend.n} | ${loadedBackend.failed} | ${f(loadedBackend.p50)} | ${f(loadedBackend.p99)} | ${f(loadedBackend.max)} | |`);
    console.log(`p99 ratio: relay ${(loaded.p99 / idle.p99).toFixed(2)}x, file ${(loadedFile.p99 / idleFile.p99).toFixed(2)}x`);
  } finally {
    await gateway?.stop();
  }
}
