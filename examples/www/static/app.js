// The demo page: three views on client-side routes and one WebSocket connection to the gateway.
'use strict';

const ROUTES = { '/': 'home', '/gateway': 'gateway', '/log': 'log' };
const TITLES = { home: 'Overview', gateway: 'Gateway console', log: 'Daemon log', missing: 'No such view' };
const LOG_CONTROLLER = 'GET_VQ_LOG';
const CLOSE_CONTROLLER = 'browser_close';

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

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

// ---------------------------------------------------------------------------------------------
// Page state

const wsScheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
const gateway = new Gateway(`${wsScheme}//${location.host}/ws`);
const history_ = []; // requests sent from the console, oldest first
let selected = null; // the history entry shown in the reply panel
let replyMode = 'pretty';
let logEntries = null;
let logLoading = false;

function currentView() {
  let path = location.pathname;
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  return ROUTES[path] || 'missing';
}

function showView() {
  const view = currentView();
  for (const section of $$('section[data-view]')) section.hidden = section.dataset.view !== view;
  for (const link of $$('[data-nav]')) {
    if (link.dataset.nav === view) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${TITLES[view]} · webserver demo`;
  document.body.dataset.currentView = view;
  if (view === 'missing') $('#missing-path').textContent = location.pathname;
  if (view === 'home') renderFacts();
  if (view === 'log' && logEntries === null && !logLoading) loadLog();
  if (view === 'gateway') $('#req-controller').focus({ preventScroll: true });
}

function navigate(href) {
  const url = new URL(href, location.href);
  if (url.origin !== location.origin) return false;
  if (url.pathname !== location.pathname || url.search !== location.search) {
    history.pushState(null, '', url.pathname + url.search + url.hash);
  }
  showView();
  window.scrollTo(0, 0);
  return true;
}

document.addEventListener('click', (ev) => {
  const link = ev.target.closest('a[data-route]');
  if (!link || ev.defaultPrevented || ev.button !== 0) return;
  if (ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  if (navigate(link.getAttribute('href'))) ev.preventDefault();
});
window.addEventListener('popstate', showView);

// ---------------------------------------------------------------------------------------------
// Connection indicator and overview facts

const STATE_TEXT = {
  idle: 'Gateway: not connected',
  connecting: 'Gateway: connecting…',
  open: 'Gateway: connected',
  closed: 'Gateway: disconnected, retrying…',
  stopped: 'Server stopped',
};

gateway.addEventListener('state', (ev) => {
  const { state } = ev.detail;
  $('#conn').dataset.state = state;
  $('#conn-text').textContent = STATE_TEXT[state] || state;
  renderFacts();
  if (state === 'stopped') {
    $('#stopped-banner').hidden = false;
    document.body.classList.add('stopped');
    for (const b of $$('button, input, textarea')) b.disabled = true;
  }
});

function visitorCookie() {
  const entry = document.cookie.split('; ').find((c) => c.startsWith('_a='));
  return entry ? entry.slice(3) : null;
}

function renderFacts() {
  $('#fact-origin').textContent = location.origin;
  $('#fact-gateway').textContent = `${gateway.url} (${STATE_TEXT[gateway.state] || gateway.state})`;
  const cookie = visitorCookie();
  $('#fact-cookie').textContent = cookie ? `set (${cookie.length} letters)` : 'not set';
}

// ---------------------------------------------------------------------------------------------
// Gateway console

const KIND_LABEL = {
  reply: 'reply',
  'relay-error': 'relay failed',
  empty: 'empty reply',
  'no-answer': 'no answer',
  log: 'log entries',
  other: 'reply',
  closed: 'server stopped',
  failed: 'connection lost',
  waiting: 'waiting…',
};

function dataHint() {
  const text = $('#req-data').value;
  const hint = $('#data-hint');
  if (text.trim() === '') { hint.textContent = '(empty)'; hint.className = 'hint'; return; }
  try {
    JSON.parse(text);
    hint.textContent = 'valid JSON';
    hint.className = 'hint ok';
  } catch {
    hint.textContent = 'not JSON, sent as it is';
    hint.className = 'hint warn';
  }
}

function formatData() {
  const area = $('#req-data');
  try { area.value = JSON.stringify(JSON.parse(area.value), null, 2); } catch { /* leave as typed */ }
  dataHint();
}

function clock(date) {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
}

function renderReply() {
  const pre = $('#reply');
  const meta = $('#reply-meta');
  meta.replaceChildren();
  if (!selected) {
    pre.innerHTML = '<span class="placeholder">Send a request to see its reply here.</span>';
    return;
  }
  const e = selected;
  const badge = document.createElement('span');
  badge.className = `badge k-${e.kind}`;
  badge.textContent = KIND_LABEL[e.kind] || e.kind;
  const what = document.createElement('span');
  what.className = 'reply-what';
  what.textContent = `${e.request.method} ${e.request.controller}`;
  meta.append(badge, what);
  if (e.ms !== undefined) {
    const ms = document.createElement('span');
    ms.className = 'muted';
    ms.textContent = `${Math.round(e.ms)} ms`;
    meta.append(ms);
  }
  pre.dataset.kind = e.kind;
  if (e.kind === 'waiting') {
    pre.innerHTML = '<span class="placeholder">Waiting for the reply…</span>';
  } else if (e.kind === 'empty') {
    pre.innerHTML = '<span class="placeholder">The gateway sent an empty message: the request lacked a controller or a method.</span>';
  } else if (e.kind === 'no-answer') {
    pre.innerHTML = '<span class="placeholder">No answer: the server found no lines in its log file.</span>';
  } else if (e.kind === 'closed') {
    pre.innerHTML = '<span class="placeholder">The server has stopped.</span>';
  } else if (e.kind === 'failed') {
    pre.textContent = e.error;
  } else if (replyMode === 'raw') {
    pre.textContent = e.text;
  } else {
    pre.innerHTML = highlightJson(e.text);
  }
}

function renderHistory() {
  const list = $('#history');
  list.replaceChildren();
  for (const e of [...history_].reverse()) {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'history-item';
    if (e === selected) button.setAttribute('aria-current', 'true');
    const time = document.createElement('span');
    time.className = 'h-time';
    time.textContent = clock(e.at);
    const method = document.createElement('span');
    method.className = `h-method m-${e.request.method}`;
    method.textContent = e.request.method;
    const controller = document.createElement('span');
    controller.className = 'h-controller';
    controller.textContent = e.request.controller;
    const badge = document.createElement('span');
    badge.className = `badge k-${e.kind}`;
    badge.textContent = KIND_LABEL[e.kind] || e.kind;
    button.append(time, method, controller, badge);
    button.addEventListener('click', () => {
      selected = e;
      renderReply();
      renderHistory();
    });
    li.append(button);
    list.append(li);
  }
  $('#history-empty').hidden = history_.length > 0;
}

async function sendFromConsole(ev) {
  ev.preventDefault();
  // Sent exactly as typed: the gateway compares controllers byte for byte.
  const controller = $('#req-controller').value;
  const method = $('input[name="method"]:checked').value;
  const data = $('#req-data').value;
  const error = $('#form-error');
  if (controller.trim() === '') {
    error.textContent = 'Enter a controller.';
    error.hidden = false;
    $('#req-controller').focus();
    return;
  }
  error.hidden = true;
  const request = { controller, method, data };
  const entry = { request, at: new Date(), kind: 'waiting', text: '' };
  history_.push(entry);
  selected = entry;
  renderReply();
  renderHistory();
  try {
    const answer = await gateway.request(request);
    Object.assign(entry, answer);
  } catch (err) {
    entry.kind = 'failed';
    entry.error = err.message;
  }
  renderReply();
  renderHistory();
  if (entry.kind === 'log' && controller === LOG_CONTROLLER) showLog(entry.json.data);
}

$('#req-form').addEventListener('submit', sendFromConsole);
$('#req-form').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
    ev.preventDefault();
    $('#req-form').requestSubmit();
  }
});
$('#req-data').addEventListener('input', dataHint);
$('#format-data').addEventListener('click', formatData);
$('#history-clear').addEventListener('click', () => {
  history_.length = 0;
  selected = null;
  renderHistory();
  renderReply();
});
for (const button of $$('[data-reply-mode]')) {
  button.addEventListener('click', () => {
    replyMode = button.dataset.replyMode;
    for (const b of $$('[data-reply-mode]')) b.setAttribute('aria-pressed', String(b === button));
    renderReply();
  });
}
gateway.addEventListener('unsolicited', (ev) => {
  const entry = { request: { method: '', controller: '(unrequested)' }, at: new Date(), kind: classify(ev.detail.text, ev.detail.json), text: ev.detail.text };
  history_.push(entry);
  renderHistory();
});

// ---------------------------------------------------------------------------------------------
// Daemon log view

function logStatus(text, tone = '') {
  const p = $('#log-status');
  p.textContent = text;
  p.className = `log-status ${tone}`;
}

function showLog(data) {
  logEntries = Array.isArray(data) ? data : [];
  renderLog();
  const n = logEntries.length;
  if (data === null) logStatus(`No entries of the daemon in the log file · read at ${clock(new Date())}`, 'muted');
  else logStatus(`${n} ${n === 1 ? 'entry' : 'entries'} · read at ${clock(new Date())}`);
}

function renderLog() {
  const filter = $('#log-filter').value.trim().toLowerCase();
  const rows = (logEntries || []).filter((e) => !filter
    || String(e.text).toLowerCase().includes(filter) || String(e.date).toLowerCase().includes(filter));
  const body = $('#log-rows');
  body.replaceChildren(...rows.map((e) => {
    const tr = document.createElement('tr');
    for (const [value, cls] of [[e.id, 'num'], [e.date, 'date'], [e.type, 'num'], [e.text, 'text']]) {
      const td = document.createElement('td');
      td.className = cls;
      td.textContent = String(value);
      tr.append(td);
    }
    return tr;
  }));
  $('#log-table').hidden = rows.length === 0;
}

async function loadLog() {
  if (logLoading) return;
  logLoading = true;
  $('#log-refresh').disabled = true;
  logStatus('Reading the log…', 'muted');
  try {
    const answer = await gateway.request({ controller: LOG_CONTROLLER, method: 'get' });
    if (answer.kind === 'log') {
      showLog(answer.json.data);
    } else if (answer.kind === 'no-answer') {
      logEntries = [];
      renderLog();
      logStatus('No answer: the log file is missing, unreadable or empty (the server names the reason on its console).', 'warn');
    } else {
      logStatus(`Unexpected reply: ${answer.text}`, 'warn');
    }
  } catch (err) {
    logStatus(`The log could not be read: ${err.message}.`, 'warn');
  } finally {
    logLoading = false;
    $('#log-refresh').disabled = gateway.stopped;
  }
}

$('#log-refresh').addEventListener('click', loadLog);
$('#log-filter').addEventListener('input', renderLog);

// ---------------------------------------------------------------------------------------------
// Stopping the server

$('#stop-open').addEventListener('click', () => $('#stop-dialog').showModal());
$('#stop-dialog').addEventListener('close', async () => {
  if ($('#stop-dialog').returnValue !== 'stop') return;
  try {
    await gateway.request({ controller: CLOSE_CONTROLLER, method: 'get' });
  } catch (err) {
    $('#stopped-banner').hidden = false;
    $('#stopped-banner').textContent = `The stop request could not be sent: ${err.message}.`;
  }
});

// ---------------------------------------------------------------------------------------------

dataHint();
showView();
gateway.connect();
