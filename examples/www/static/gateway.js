// The demo page's gateway client and its JSON display, loaded before the page (static/app.js).
'use strict';

const LOG_CONTROLLER = 'GET_VQ_LOG';
const CLOSE_CONTROLLER = 'browser_close';

// ---------------------------------------------------------------------------------------------
// Gateway client
//
// The gateway answers one request at a time, in order, with at most one reply each:
//  - a relayed request gets the backend's object with "controller" set, or an error record;
//  - a request without controller or method gets an empty message;
//  - GET_VQ_LOG gets a log message, or nothing at all when the log file gave no lines;
//  - browser_close gets nothing: the server ends.
// To tell "no answer" from "slow answer" for the log, every log request is followed by an empty
// probe "{}", whose empty reply proves that the log request before it was passed over.

class Gateway extends EventTarget {
  constructor(url) {
    super();
    this.url = url;
    this.ws = null;
    this.state = 'idle';
    this.pending = [];
    this.stopped = false;
    this.retryDelay = 1000;
    this.retryTimer = null;
  }

  setState(state, detail = '') {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, detail } }));
  }

  connect() {
    if (this.stopped) return;
    if (this.ws && this.ws.readyState <= WebSocket.OPEN) return;
    clearTimeout(this.retryTimer);
    this.setState('connecting');
    const ws = new WebSocket(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.addEventListener('open', () => {
      this.retryDelay = 1000;
      this.setState('open');
    });
    ws.addEventListener('message', (ev) => this.receive(ev.data));
    ws.addEventListener('close', (ev) => this.closed(ws, ev));
  }

  opened() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return Promise.resolve();
    this.connect();
    return new Promise((resolve, reject) => {
      const onState = (ev) => {
        if (ev.detail.state === 'open') { this.removeEventListener('state', onState); resolve(); }
        if (ev.detail.state === 'closed' || ev.detail.state === 'stopped') {
          this.removeEventListener('state', onState);
          reject(new Error('the gateway connection could not be opened'));
        }
      };
      this.addEventListener('state', onState);
    });
  }

  // Sends one request; resolves with { kind, text, json, ms }.
  async request(message) {
    await this.opened();
    const started = performance.now();
    const text = JSON.stringify(message);
    if (message.controller === CLOSE_CONTROLLER && message.method) {
      // The server ends without a reply: the answer is the connection closing.
      const done = new Promise((resolve) => {
        this.closeWaiter = () => resolve({ kind: 'closed', text: '', json: undefined, ms: performance.now() - started });
      });
      this.stopped = true;
      this.ws.send(text);
      return done;
    }
    return new Promise((resolve, reject) => {
      const isLog = message.controller === LOG_CONTROLLER && Boolean(message.method);
      this.pending.push({ isLog, resolve, reject, started });
      this.ws.send(text);
      if (isLog) {
        this.pending.push({ probe: true, resolve() {}, reject() {} });
        this.ws.send('{}');
      }
    });
  }

  receive(data) {
    const text = typeof data === 'string' ? data : new TextDecoder().decode(data);
    let json;
    if (text !== '') {
      try { json = JSON.parse(text); } catch { json = undefined; }
    }
    const isLogReply = isObject(json) && json.controller === LOG_CONTROLLER && 'data' in json;
    // Log requests that the server passed over: a later reply arrived first.
    while (this.pending.length && this.pending[0].isLog && !isLogReply) {
      const skipped = this.pending.shift();
      skipped.resolve({ kind: 'no-answer', text: '', json: undefined, ms: performance.now() - skipped.started });
    }
    const waiter = this.pending.shift();
    if (!waiter) {
      this.dispatchEvent(new CustomEvent('unsolicited', { detail: { text, json } }));
      return;
    }
    if (waiter.probe) return;
    waiter.resolve({ kind: classify(text, json), text, json, ms: performance.now() - waiter.started });
  }

  closed(ws, ev) {
    if (ws !== this.ws) return;
    this.ws = null;
    const failed = this.pending.splice(0);
    for (const p of failed) p.reject(new Error('the gateway connection closed before the reply'));
    if (this.closeWaiter) {
      this.closeWaiter();
      this.closeWaiter = null;
    }
    if (this.stopped) {
      this.setState('stopped');
      return;
    }
    this.setState('closed', `code ${ev.code}`);
    this.retryTimer = setTimeout(() => this.connect(), this.retryDelay);
    this.retryDelay = Math.min(this.retryDelay * 2, 15000);
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function classify(text, json) {
  if (text === '') return 'empty';
  if (!isObject(json)) return 'other';
  if (isObject(json.status) && isObject(json.error) && !('controller' in json)) return 'relay-error';
  if (json.controller === LOG_CONTROLLER && 'data' in json) return 'log';
  return 'reply';
}

// ---------------------------------------------------------------------------------------------
// JSON display

function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Formats JSON text with two-space indentation and colours; keeps the key order of the text.
function highlightJson(text) {
  const tokens = /("(?:\\.|[^"\\])*")(\s*:)?|\b(true|false)\b|\b(null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|([{}[\],:])|(\s+)/g;
  let out = '';
  let depth = 0;
  let m;
  let last = 0;
  let afterOpen = false;
  const nl = () => '\n' + '  '.repeat(depth);
  while ((m = tokens.exec(text)) !== null) {
    if (m.index !== last) return escapeHtml(text); // not JSON: show as it is
    last = tokens.lastIndex;
    const [tok, str, colon, bool, nul, num, punct] = m;
    if (m[7]) continue; // white space is re-made below
    if (afterOpen && !(punct === '}' || punct === ']')) { out += nl(); }
    afterOpen = false;
    if (str !== undefined) {
      out += colon ? `<span class="j-key">${escapeHtml(str)}</span>: ` : `<span class="j-str">${escapeHtml(str)}</span>`;
    } else if (bool) {
      out += `<span class="j-bool">${bool}</span>`;
    } else if (nul) {
      out += `<span class="j-null">null</span>`;
    } else if (num) {
      out += `<span class="j-num">${num}</span>`;
    } else if (punct === '{' || punct === '[') {
      depth++;
      out += punct;
      afterOpen = true;
    } else if (punct === '}' || punct === ']') {
      depth--;
      if (!out.endsWith('{') && !out.endsWith('[')) out += nl();
      out += punct;
    } else if (punct === ',') {
      out += ',' + nl();
    } else {
      out += escapeHtml(tok);
    }
  }
  if (last !== text.length) return escapeHtml(text);
  return out;
}
