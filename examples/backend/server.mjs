#!/usr/bin/env node
// A tiny sample backend for the demo: answers a few controllers with JSON objects over plain HTTP.
//
//   node examples/backend/server.mjs [--port N] [--host ADDR]
//
// The port comes from --port, else from BACKEND_PORT, else 8443 (the port the web server relays to
// when VQ_FACE_PORT is not set); 0 picks a free port. It listens on 127.0.0.1 unless --host says
// otherwise. Every request is answered at "/<controller>"; GET and POST are both accepted.
import http from 'node:http';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string' },
    host: { type: 'string', default: '127.0.0.1' },
  },
});

const portText = args.port ?? process.env.BACKEND_PORT ?? '8443';
const port = Number(portText);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`sample backend: invalid port ${JSON.stringify(portText)}`);
  process.exit(2);
}

const MAX_BODY = 1 << 20;
const startedAt = Date.now();
let served = 0;

const devices = [
  { id: 'cam-01', name: 'Front camera', kind: 'camera', online: true },
  { id: 'cam-02', name: 'Yard camera', kind: 'camera', online: false },
  { id: 'sensor-07', name: 'Door sensor', kind: 'sensor', online: true },
];

// Each controller takes { method, body, json } and returns [status, object].
const controllers = {
  status: () => [200, {
    service: 'sample backend',
    ok: true,
    uptimeSeconds: Math.floor((Date.now() - startedAt) / 1000),
    requestsServed: served,
  }],
  echo: ({ method, body, json }) => [200, {
    method,
    bytes: Buffer.byteLength(body),
    isJson: json !== undefined,
    received: json !== undefined ? json : body,
  }],
  devices: () => [200, { count: devices.length, devices }],
  time: () => {
    const now = new Date();
    return [200, { now: now.toISOString(), epochMillis: now.getTime() }];
  },
};

function answer(res, status, object) {
  const text = JSON.stringify(object);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  let tooLarge = false;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_BODY) tooLarge = true;
    else chunks.push(chunk);
  });
  req.on('end', () => {
    served += 1;
    const body = Buffer.concat(chunks).toString('utf8');
    const path = new URL(req.url, 'http://backend').pathname;
    let name;
    try { name = decodeURIComponent(path.slice(1)); } catch { name = path.slice(1); }
    console.log(`sample backend: ${req.method} ${path} (${size} bytes)`);

    if (tooLarge) return answer(res, 413, { error: 'request body too large', limitBytes: MAX_BODY });
    if (req.method !== 'GET' && req.method !== 'POST') {
      res.setHeader('Allow', 'GET, POST');
      return answer(res, 405, { error: 'method not allowed', method: req.method });
    }
    if (name === '') return answer(res, 200, { controllers: Object.keys(controllers) });
    const controller = Object.hasOwn(controllers, name) ? controllers[name] : undefined;
    if (!controller) {
      return answer(res, 404, { error: 'unknown controller', known: Object.keys(controllers) });
    }
    let json;
    if (body.trim() !== '') {
      try { json = JSON.parse(body); } catch { json = undefined; }
    }
    const [status, object] = controller({ method: req.method, body, json });
    return answer(res, status, object);
  });
});

server.on('error', (err) => {
  console.error(`sample backend: ${err.message}`);
  process.exit(1);
});

server.listen(port, args.host, () => {
  const { address, port: bound } = server.address();
  const host = address.includes(':') ? `[${address}]` : address;
  console.log(`sample backend listening on http://${host}:${bound}`);
});

function stop() {
  server.close(() => process.exit(0));
  server.closeAllConnections();
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
