// The backend of the relayed cases: a local nginx (one worker, keep-alive) answering every path
// with the same small JSON body, and /big/1m and /big/10m with JSON objects of about 1 and 10 MiB. The process is added to `children` for the caller to end.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';

export async function startNginx(tmp, children) {
  const port = await freePort();
  const dir = path.join(tmp, 'nginx');
  await fs.mkdir(dir, { recursive: true });
  const conf = `worker_processes 1; daemon off; pid ${dir}/nginx.pid; error_log ${dir}/error.log;
events { worker_connections 4096; }
http {
  access_log off; keepalive_requests 100000000; keepalive_timeout 600s;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  server { listen 127.0.0.1:${port}; location / { default_type application/json; return 200 '{"status":"ok","items":[1,2,3],"name":"bench"}'; }
    location /big/ { alias ${dir}/big/; default_type application/json; } }
}
`;
  await fs.writeFile(path.join(dir, 'nginx.conf'), conf);
  // Large JSON answers (/big/1m, /big/10m): one object holding an array of short records.
  await fs.mkdir(path.join(dir, 'big'), { recursive: true });
  // nginx's workers run as another user: the files and the folders above them must be readable.
  for (const d of [tmp, dir, path.join(dir, 'big')]) await fs.chmod(d, 0o755);
  for (const [name, size] of [['1m', 1 << 20], ['10m', 10 << 20]]) {
    const record = '{"id":123456,"name":"record","ok":true},';
    const count = Math.floor((size - 16) / record.length);
    await fs.writeFile(path.join(dir, 'big', name), `{"items":[${record.repeat(count).slice(0, -1)}]}`);
  }
  // BACKEND_CPUS (a taskset list) pins it to cores of its own.
  const args = ['-c', path.join(dir, 'nginx.conf'), '-p', dir];
  const cpus = process.env.BACKEND_CPUS;
  children.push(spawn(cpus ? 'taskset' : 'nginx', cpus ? ['-c', cpus, 'nginx', ...args] : args, { stdio: ['ignore', 'ignore', 'inherit'] }));
  await waitForPort(port);
  return { port };
}
