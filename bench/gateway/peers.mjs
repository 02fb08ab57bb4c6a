// The Node peers the gateway is compared with, one per process:
//   node peers.mjs echo             a `ws` server that sends every message back
//   node peers.mjs relay NGINX_PORT a `ws` server that relays {"method","controller","data"} requests
//                                   to http://127.0.0.1:NGINX_PORT/<controller> over a keep-alive
//                                   agent and replies with the answer's object, "controller" set,
//                                   keys sorted; requests it cannot act on get an empty reply
// Prints {"port":N} once listening.
import http from 'node:http';
import { createRequire } from 'node:module';

// `ws` comes from the end-to-end suite's packages.
const { WebSocketServer } = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('ws');

const [mode, upstreamPort] = process.argv.slice(2);
const wss = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });

function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value).sort()) out[k] = sorted(value[k]);
    return out;
  }
  return value;
}

function relay(req, done) {
  let msg;
  try { msg = JSON.parse(req); } catch { return done(''); }
  if (!msg || typeof msg.controller !== 'string' || typeof msg.method !== 'string' || !msg.controller || !msg.method) return done('');
  const r = http.request({ host: '127.0.0.1', port: upstreamPort, path: '/' + msg.controller, method: msg.method === 'post' ? 'POST' : 'GET', agent }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => {
      let obj = {};
      try { obj = JSON.parse(Buffer.concat(chunks).toString()) ?? {}; } catch { /* not JSON */ }
      obj.controller = msg.controller;
      done(JSON.stringify(sorted(obj)));
    });
  });
  r.on('error', () => done(JSON.stringify({ status: { Code: 404, info: msg.controller }, error: { code: 404, message: 'not response vq', from: 'webserver' } })));
  if (msg.method === 'post') r.end(msg.data ?? ''); else r.end();
}

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (mode === 'echo') return ws.send(data, { binary: isBinary });
    relay(data.toString(), (reply) => ws.send(reply, { binary: isBinary }));
  });
  ws.on('error', () => {});
});
wss.on('listening', () => process.stdout.write(JSON.stringify({ port: wss.address().port }) + '\n'));
