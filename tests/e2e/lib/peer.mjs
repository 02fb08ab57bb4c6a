// Starts a peer script of peers/ as a child process; it prints {"port":N} once it listens.
import { spawn } from 'node:child_process';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);

export async function startPeer(script, args = []) {
  const proc = spawn(process.execPath, [path.join(here, '..', 'peers', script), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${script} did not start`)), 10000);
    proc.stdout.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) { clearTimeout(timer); resolve(JSON.parse(text.slice(0, nl)).port); }
    });
    proc.once('exit', () => reject(new Error(`${script} ended`)));
  });
  return {
    port,
    async get(p) { return (await fetch(`http://127.0.0.1:${port}${p}`)).json(); },
    stop() { proc.kill('SIGKILL'); },
  };
}
