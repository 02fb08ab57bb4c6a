// Differential check of the gateway: runs two server binaries (a reference and a candidate) through
// the same table of gateway scenarios and reports every difference that a page or a reader of the
// server's output can see: each frame the page receives (opcode, FIN, payload bytes, close code and
// reason), whether and when the connection ends, what the backend was sent, the server's standard
// output and standard error lines in order, and how the process ended.
//
//   taskset -c 13-14 node bench/gateway/compare.mjs REFERENCE_BIN CANDIDATE_BIN [SCENARIO_FILTER]
//
// Both binaries must be `webserver-testlog` builds: the daemon log is the file testlog/messages
// beside each binary (DIFF_LOG_REF / DIFF_LOG_CAND override that path), written by the scenario
// before its run. Servers run pinned to cores 12-14 (DIFF_SERVER_CPUS overrides, "" for none).
// The memory-budget cases run their server in a child memory control group (cgroup v1) of 256 MiB,
// which the script makes beside its own and removes afterwards.
// Every scenario starts each binary afresh, with its own temporary web root, free port and a real
// backend on loopback (Node's `http`). Times, dates, ports and temporary paths are masked to
// placeholders so that two runs of one binary compare equal. Exit status 1 when any scenario
// differs, 2 on a usage error.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServer, freePort } from '../../tests/e2e/lib/server.mjs';
import { frame, upgradeRequest } from '../../tests/e2e/gateway-client.mjs';

const [refBin, candBin, filter] = process.argv.slice(2);
if (!refBin || !candBin) {
  console.error('usage: node bench/gateway/compare.mjs REFERENCE_BIN CANDIDATE_BIN [SCENARIO_FILTER]');
  process.exit(2);
}
const SERVER_CPUS = process.env.DIFF_SERVER_CPUS ?? '12-14';

import { sleep, MiB, startBackend, Page, maskHttp, summary, describeFrame } from './compare-peers.mjs';
import { MESSAGE_SCENARIOS, LOG_ENTRIES } from './compare-scenarios.mjs';
import { CONNECTION_SCENARIOS } from './compare-connection-scenarios.mjs';

const SCENARIOS = [...MESSAGE_SCENARIOS, ...CONNECTION_SCENARIOS];


// ---------------------------------------------------------------------------------------------
// One run of one scenario against one binary: a record of plain lines.

// A child of this process's memory control group (cgroup v1) with the given limit.
async function memoryGroup(limit) {
  const own = (await fs.readFile('/proc/self/cgroup', 'utf8')).split('\n').find((l) => /^\d+:memory:/.test(l));
  if (!own) throw new Error('no memory control group');
  const dir = path.join('/sys/fs/cgroup/memory', own.split(':')[2], `compare-${process.pid}-${Date.now()}`);
  await fs.mkdir(dir);
  await fs.writeFile(path.join(dir, 'memory.limit_in_bytes'), String(limit));
  return dir;
}

function logPathFor(bin, which) {
  const override = which === 'ref' ? process.env.DIFF_LOG_REF : process.env.DIFF_LOG_CAND;
  return override ?? path.join(path.dirname(bin), 'testlog', 'messages');
}

async function runOne(scenario, bin, which) {
  const logFile = logPathFor(bin, which);
  await fs.mkdir(path.dirname(logFile), { recursive: true });
  await fs.rm(logFile, { force: true });
  if (scenario.log !== null) await fs.writeFile(logFile, scenario.log ?? LOG_ENTRIES);

  const backend = await startBackend(scenario.routes ?? {});
  const facePort = scenario.backendDown ? await freePort() : backend.port;
  const command = SERVER_CPUS ? ['taskset', '-c', SERVER_CPUS, bin] : [bin];
  // A scenario with a memory limit runs its server in a memory control group of its own, entered
  // before the server starts, so that the server sizes its memory budget from that limit.
  const group = scenario.memoryLimit ? await memoryGroup(scenario.memoryLimit) : null;
  const enter = group ? `echo $$ > '${group}/cgroup.procs' && ` : '';
  const srv = await startServer({
    binary: '/bin/sh', args: ['-c', `${enter}exec "$@"`, 'sh', ...command], waitReady: true,
    env: { VQ_FACE_URL: 'http://127.0.0.1', VQ_FACE_PORT: `:${facePort}` },
  });
  const pages = [];
  const ctx = { host: srv.host, page: () => { const p = new Page(srv.port, srv.host); pages.push(p); return p; } };
  const lines = [];
  try {
    if (scenario.multi) {
      await scenario.drive(null, ctx);
    } else {
      const p = ctx.page();
      await p.open(scenario.open ? scenario.open(srv.host) : {});
      await scenario.drive(p, ctx);
    }
    // Let the last lines reach the pipes.
    await sleep(scenario.exits ? 100 : 300);
    for (const p of pages) {
      if (!p.ended) p.events.push('open at the end');
      p.close();
    }
    await sleep(100);
  } catch (e) {
    lines.push(`driver failure: ${e.message}`);
  }
  const running = srv.running;
  await srv.stop();
  const status = await srv.exited;
  await backend.close();
  if (group) {
    if (process.env.DIFF_VERBOSE) {
      const peak = Number(await fs.readFile(path.join(group, 'memory.max_usage_in_bytes'), 'utf8'));
      console.log(`    (${which}: peak memory of the server's group ${(peak / MiB).toFixed(0)} MiB)`);
    }
    await fs.rmdir(group).catch(() => {});
  }

  const mask = (l) => {
    let s = l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '<date> ');
    s = s.split(srv.webRoot).join('<webroot>').split(srv.work).join('<work>').split(logFile).join('<log>');
    s = s.replace(new RegExp(`\\b${srv.port}\\b`, 'g'), '<port>').replace(new RegExp(`\\b${facePort}\\b`, 'g'), '<backend>');
    s = s.replace(/(127\.0\.0\.1|\[::1\]|localhost):\d{2,5}\b/g, '$1:<ephemeral>');
    return s;
  };
  const maskTimes = (l) => mask(l).replace(/\b\d+(\.\d+)? ?(ms|µs|us|s)\b/g, '<time>');
  pages.forEach((p, i) => p.events.forEach((e) => lines.push(`page ${i}: ${mask(e)}`)));
  // Requests of several pages at once reach the backend in any order: such a scenario compares them sorted.
  const sent = backend.requests.map((r) => `backend: ${mask(JSON.stringify(r))}`);
  lines.push(...(scenario.sortBackend ? sent.sort() : sent));
  if (!scenario.sortBackend) lines.push(`backend: ${backend.connections} connections`);
  for (const l of srv.stdout.lines) lines.push(`stdout: ${maskTimes(l)}`);
  for (const l of srv.stderr.lines) lines.push(`stderr: ${maskTimes(l)}`);
  for (const c of await srv.browserCalls()) lines.push(`xdg-open: ${mask(c)}`);
  lines.push(running ? 'process: running at the end (stopped by SIGTERM)' : `process: ended by itself, status ${status.code} signal ${status.signal}`);
  await fs.rm(srv.work, { recursive: true, force: true });
  if (typeof srv.webRoot === 'string') await fs.rm(srv.webRoot, { recursive: true, force: true });
  return lines;
}

function firstDifference(a, b) {
  // Frames, backend requests and each stream are compared section by section, so that one extra
  // line in one section does not hide a difference in another.
  const sections = (lines) => {
    const m = new Map();
    for (const l of lines) {
      const key = l.slice(0, l.indexOf(':'));
      if (!m.has(key)) m.set(key, []);
      m.get(key).push(l);
    }
    return m;
  };
  const sa = sections(a), sb = sections(b);
  const diffs = [];
  for (const key of new Set([...sa.keys(), ...sb.keys()])) {
    const x = sa.get(key) ?? [], y = sb.get(key) ?? [];
    const n = Math.max(x.length, y.length);
    for (let i = 0; i < n; i++) {
      if (x[i] !== y[i]) { diffs.push({ key, index: i, ref: x[i] ?? '(nothing)', cand: y[i] ?? '(nothing)' }); break; }
    }
  }
  return diffs;
}

const chosen = SCENARIOS.filter((s) => !filter || s.name.includes(filter));
let differing = 0;
const rows = [];
for (const s of chosen) {
  const ref = await runOne(s, refBin, 'ref');
  const cand = await runOne(s, candBin, 'cand');
  const diffs = firstDifference(ref, cand);
  if (diffs.length) differing++;
  rows.push({ name: s.name, diffs, ref, cand });
  console.log(`${diffs.length ? 'DIFFERENT' : 'same     '}  ${s.name}`);
  for (const d of diffs) {
    console.log(`    [${d.key} #${d.index}]`);
    console.log(`      reference: ${d.ref}`);
    console.log(`      candidate: ${d.cand}`);
  }
  if (process.env.DIFF_VERBOSE) {
    console.log('    reference record:'); ref.forEach((l) => console.log(`      ${l}`));
    if (diffs.length) { console.log('    candidate record:'); cand.forEach((l) => console.log(`      ${l}`)); }
  }
}
console.log(`\n${chosen.length} scenarios, ${chosen.length - differing} same, ${differing} different`);
process.exit(differing ? 1 : 0);
