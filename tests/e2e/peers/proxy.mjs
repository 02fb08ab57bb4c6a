// A forward proxy for relay tests. Requests in absolute form ("GET http://host/path HTTP/1.1") are
// recorded and answered by the proxy itself with JSON naming what it saw, so a host name that does
// not resolve can stand for a remote backend. Prints {"port":N} on its first output line.
// Control path (origin form, not recorded): /_requests.
import http from 'node:http';

const records = [];
const server = http.createServer((req, res) => {
  if (req.url === '/_requests') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(records));
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    records.push({ method: req.method, url: req.url, headers: req.headers, body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (new URL(req.url, 'http://proxy.invalid').pathname === '/endless') {
      // A proxy that never ends its answer: 1 MiB pieces as fast as the client reads.
      const piece = Buffer.alloc(1 << 20, 0x20);
      let open = true;
      res.on('close', () => { open = false; });
      const more = () => { while (open && res.write(piece)); if (open) res.once('drain', more); };
      return more();
    }
    res.end(JSON.stringify({ proxied: true, method: req.method, url: req.url, host: req.headers.host }));
  });
});
server.on('connect', (req, socket) => {
  records.push({ method: 'CONNECT', url: req.url, headers: req.headers, body: '' });
  socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.on('SIGTERM', () => process.exit(0));
