// A gateway server relaying to the test backend peer (tests/e2e/peers/backend.mjs), both on loopback,
// for the benchmarks that measure pages relaying: the server's stdout and stderr are dropped.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/lib/server.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);

export async function startRelayingGateway(binary, prefix) {
  const children = [];
  const start = (cmd, args, opts) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], ...opts });
    children.push(p);
    return p;
  };
  const tmp = await fs.mkdtemp(path.join(os.tmpdir(), prefix));
  const backendProc = start('node', [path.join(here, '../../tests/e2e/peers/backend.mjs')]);
  const backendPort = await new Promise((r) => backendProc.stdout.once('data', (d) => r(JSON.parse(d.toString()).port)));
  await fs.mkdir(path.join(tmp, 'static'), { recursive: true });
  await fs.writeFile(path.join(tmp, 'static', 'file.json'), JSON.stringify({ pad: 'x'.repeat(8192) }));
  const port = await freePort();
  const bin = path.join(tmp, 'bin');
  await fs.mkdir(bin, { recursive: true });
  await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  const server = start(binary, [], {
    env: { PATH: `${bin}:${process.env.PATH}`, HOME: tmp, USER: 'bench', VQ_WEBSERVER_PORT: `:${port}`, VQ_WEB_ROOT: tmp,
      VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${backendPort}` },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  await waitForPort(port);
  return {
    server, backendPort, url: `ws://127.0.0.1:${port}/ws`, fileUrl: `http://127.0.0.1:${port}/static/file.json`,
    async stop() {
      for (const p of children) { try { p.kill('SIGKILL'); } catch { /* gone */ } }
      await fs.rm(tmp, { recursive: true, force: true });
    },
  };
}
