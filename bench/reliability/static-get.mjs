// GET /static/x.css on a fresh connection, the probe of "still serving" in the reliability runs.
import net from 'node:net';

// Resolves with the latency in ms once a 200 answer (ending with `body`, when given) has come whole
// and the server closed; rejects on anything else or after `timeoutMs`.
export function getStatic(port, { timeoutMs = 5000, host = '127.0.0.1', body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const s = net.connect(port, host, () => s.write('GET /static/x.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    let text = '';
    const timer = setTimeout(() => { s.destroy(); reject(new Error('timeout')); }, timeoutMs);
    s.on('data', (d) => { text += d; });
    s.on('end', () => {
      clearTimeout(timer);
      s.destroy();
      if (text.startsWith('HTTP/1.1 200') && text.endsWith(body)) resolve(Number(process.hrtime.bigint() - t0) / 1e6);
      else reject(new Error(`bad answer: ${text.slice(0, 40) || 'closed'}`));
    });
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}
