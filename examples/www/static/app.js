// The demo page: three views on client-side routes and one WebSocket connection to the gateway.
'use strict';

const ROUTES = { '/': 'home', '/gateway': 'gateway', '/log': 'log' };
const TITLES = { home: 'Overview', gateway: 'Gateway console', log: 'Daemon log', missing: 'No such view' };

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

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
