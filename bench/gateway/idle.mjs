// Opens N gateway connections over plain sockets (handshake only, then idle) and reports the
// server process's resident memory before and after, once every 101 has arrived and the server
// has settled.
//   node idle.mjs PORT N SERVER_PID
import fs from 'node:fs';
import net from 'node:net';

const [port, n, pid] = process.argv.slice(2);
const N = Number(n);
const rss = () => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) * 1024;
const request = `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';

function open() {
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), '127.0.0.1');
    let head = '';
    s.on('connect', () => s.write(request));
    s.on('data', (d) => {
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        s.removeAllListeners('data');
        if (!head.startsWith('HTTP/1.1 101')) reject(new Error(head));
        resolve(s);
      }
    });
    s.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// One connection first, so that first-use allocations are not counted per connection.
const first = await open();
await sleep(500);
const before = rss();
const sockets = [first];
for (let i = 1; i <= N; i += 500) {
  const batch = Math.min(500, N - i + 1);
  sockets.push(...(await Promise.all(Array.from({ length: batch }, open))));
}
await sleep(2000);
const after = rss();
process.stdout.write(JSON.stringify({ connections: N, rssBefore: before, rssAfter: after, perConnection: (after - before) / N }) + '\n');
for (const s of sockets) s.destroy();
process.exit(0);
