// The backend of the relayed cases: a local nginx (one worker, keep-alive) answering every path
// with the same small JSON body. The process is added to `children` for the caller to end.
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
  server { listen 127.0.0.1:${port}; location / { default_type application/json; return 200 '{"status":"ok","items":[1,2,3],"name":"bench"}'; } }
}
`;
  await fs.writeFile(path.join(dir, 'nginx.conf'), conf);
  children.push(spawn('nginx', ['-c', path.join(dir, 'nginx.conf'), '-p', dir], { stdio: ['ignore', 'ignore', 'inherit'] }));
  await waitForPort(port);
  return { port };
}
