// A page's side of the gateway through the `ws` client: open a connection, ask one request.
import WebSocket from 'ws';

// Resolves with the open connection; `options` go to the client (maxPayload, ...).
export function openGateway(url, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Sends one request and resolves with its reply: parsed from JSON, or the text itself with `text`.
export function ask(ws, payload, { timeoutMs = 10000, text = false } = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no reply in time')), timeoutMs);
    ws.once('message', (data) => {
      clearTimeout(timer);
      resolve(text ? data.toString() : JSON.parse(data.toString()));
    });
    ws.send(JSON.stringify(payload));
  });
}
