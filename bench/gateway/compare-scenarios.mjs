// The gateway's differential check (compare.mjs): the scenarios of single requests, replies and frames.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServer, freePort } from '../../tests/e2e/lib/server.mjs';
import { frame, upgradeRequest } from '../../tests/e2e/gateway-client.mjs';
import { sleep, MiB, Page } from './compare-peers.mjs';

// ---------------------------------------------------------------------------------------------
// The scenarios. Each has a backend route table, a log file content (null: no file), settings, and
// `drive(page, ctx)`. `ctx.backendDown` points the server at a port where nothing listens.

const req = (method, controller, data) => JSON.stringify(data === undefined ? { method, controller } : { method, controller, data });
const closePayload = (code, reason = Buffer.alloc(0)) => {
  const r = Buffer.isBuffer(reason) ? reason : Buffer.from(reason);
  const p = Buffer.alloc(2 + r.length);
  p.writeUInt16BE(code, 0);
  r.copy(p, 2);
  return p;
};
const bigValue = (n) => JSON.stringify({ big: 'x'.repeat(n), n: 1 });
// An answer whose merged reply to the controller `c` is exactly `lenN` bytes long: {"controller":c,"p":...}.
const lengthAnswer = (c) => {
  const n = Number(c.slice(3));
  const fixed = `{"controller":"${c}","p":""}`.length;
  return n < fixed ? '{}' : JSON.stringify({ p: 'x'.repeat(n - fixed) });
};
const LOG_ENTRIES = [
  'Dec 14 09:27:00 localhost kernel: boot',
  'Dec 14 09:27:01 localhost tolmad[1234]:  starting a<b & c>d',
  'Dec 14 09:27:02 localhost tolmad[12xx]:\tcamera <b>cam-01</b> "connected"',
  'Dec 14 09:27:03 otherhost tolmad[7]: no localhost before the tag',
  'Dec 14 09:27:04 localhost tolmad[99]',
  '',
  'Dec 14 09:27:05 localhost tolmad[5]: caf\u00e9 \u2028 end\r',
].join('\n') + '\n';


export { req, closePayload, bigValue, lengthAnswer, LOG_ENTRIES };

export const MESSAGE_SCENARIOS = [
  {
    name: 'empty controller / empty method / not acted on',
    async drive(p) {
      const msgs = ['{"method":"get"}', '{"controller":"x"}', '{"method":"","controller":"x"}', '{"method":"get","controller":""}',
        '{"controller":"browser_close"}', '{"controller":"GET_VQ_LOG"}', '{"method":null,"controller":"x"}'];
      for (const m of msgs) p.text(m);
      await p.frames_(msgs.length);
    },
  },
  {
    name: 'malformed or mistyped request JSON',
    async drive(p) {
      const msgs = ['not json', '', 'null', '["get","x"]', '{"method":"get","controller":"x",}', '\ufeff{"method":"get","controller":"x"}',
        '{"method":7,"controller":"x"}', '{"method":"get","controller":["x"]}', '{"method":"get","controller":"x"} {}',
        '{"METHOD":"get","Controller":"upper"}', '{"controller":"a","controller":"dup","method":"get"}',
        '{"method":"post","controller":"objdata","data":{"a":1}}', '{"method":"get","controller":"extra","extra":[1,{"y":2}]}',
        '{"method":"post","controller":"esc\\u0041\\ud800","data":"\\u00e9\\n"}', '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[['];
      for (const m of msgs) p.text(m);
      p.send(frame({ opcode: 1, payload: Buffer.from([0x7b, 0x22, 0x6d, 0xff, 0x22, 0x7d]) }));
      await p.frames_(msgs.length + 1);
    },
  },
  {
    name: 'method other than get and post',
    async drive(p) { p.text(req('put', 'x')); p.text(req('GET', 'x')); p.text(req('get', 'x')); await p.frames_(3); },
  },
  {
    name: 'GET_VQ_LOG with entries (text and binary)',
    log: LOG_ENTRIES,
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); p.binary(req('post', 'GET_VQ_LOG')); p.text(req('x', 'gEt_vq_log')); await p.frames_(3); },
  },
  {
    name: 'GET_VQ_LOG with a missing file, then a relay',
    log: null,
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await sleep(300); p.mark('after the log request'); p.text(req('get', 'after')); await p.frames_(1); },
  },
  {
    name: 'GET_VQ_LOG with an empty file, then a relay',
    log: '',
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await sleep(300); p.mark('after the log request'); p.text(req('get', 'after')); await p.frames_(1); },
  },
  {
    name: 'GET_VQ_LOG with lines but none of the daemon',
    log: 'Dec 14 09:27:00 localhost kernel: boot\nDec 14 09:27:01 localhost sshd[1]: x\n',
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await p.frames_(1); },
  },
  {
    name: 'GET_VQ_LOG with a line too long after entries',
    log: 'Dec 14 09:27:01 localhost tolmad[1]: first\n' + 'y'.repeat(70000) + '\nDec 14 09:27:02 localhost tolmad[1]: never\n',
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); await p.frames_(1); },
  },
  {
    name: 'backend GET and POST: object, merge, nesting, numbers',
    routes: {
      '/obj': () => '{"n":1,"controller":"other","Controller":"kept","b":{"z":[1,2.50,{}],"a":null},"e":1e21,"s":1e-7,"big":9007199254740993,"t":"a<b>&\\u2028/"}',
      '/null': () => 'null',
      '/empty-list': () => '{"l":[],"o":{}}',
    },
    async drive(p) {
      p.text(req('get', 'obj')); p.text(req('post', 'obj', '{"x":1}')); p.text(req('get', 'null')); p.text(req('post', 'null', 'd'));
      p.text(req('get', 'empty-list')); p.text(req('post', 'echo/sub?q=1', 'body text é'));
      await p.frames_(6);
    },
  },
  {
    name: 'backend answers that are not JSON objects',
    routes: {
      '/text': () => 'plain text',
      '/list': () => '[1,2]',
      '/num': () => '42',
      '/emptybody': () => '',
      '/trailing': () => '{"a":1} x',
      '/html': () => ({ body: '<html></html>', type: 'text/html' }),
    },
    async drive(p) {
      for (const c of ['text', 'list', 'num', 'emptybody', 'trailing', 'html']) { p.text(req('get', c)); p.text(req('post', c, '{}')); }
      await p.frames_(12);
    },
  },
  {
    name: 'controllers that are odd in a URL',
    async drive(p) {
      const controllers = ['sp ace', '../up', 'a#frag', 'q?x=1&y=2', '\u00fc/\u2028', 'a\r\nX-Injected: y', 'tab\there', '%41%zz', '/lead', 'c'.repeat(10000), '\u0000nul'];
      for (const c of controllers) p.text(req('get', c));
      for (const c of controllers.slice(0, 6)) p.text(req('post', c, 'd'));
      await p.frames_(controllers.length + 6, 10000);
    },
  },
  {
    name: 'backend answers in other framings: chunked, gzip, no body, short, trickled',
    routes: {
      '/chunked': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.write('{"a":'); setTimeout(() => res.end('[1,2]}'), 50); } }),
      '/gzip': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' }); res.end(zlib.gzipSync('{"zipped":true}')); } }),
      '/badgzip': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' }); res.end('{"not":"gzip"}'); } }),
      '/nobody204': () => ({ raw: (res) => { res.writeHead(204); res.end(); } }),
      '/short': () => ({ raw: (res, sock) => { sock.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{"a":1}'); sock.destroySoon(); } }),
      '/trickle': () => ({ raw: (res) => { res.writeHead(200, { 'Content-Type': 'application/json' }); const t = '{"trickled":"yes"}'; let i = 0; const tick = () => { if (i < t.length) { res.write(t[i++]); setTimeout(tick, 10); } else res.end(); }; tick(); } }),
      '/garbage': () => ({ raw: (res, sock) => { sock.write('NOT HTTP AT ALL\r\n\r\n'); sock.destroySoon(); } }),
    },
    async drive(p) {
      for (const c of ['chunked', 'gzip', 'badgzip', 'nobody204', 'short', 'trickle', 'garbage']) { p.text(req('get', c)); p.text(req('post', c, '{}')); }
      await p.frames_(14, 10000);
    },
  },
  {
    name: 'backend status 500 and 404 with JSON and without',
    routes: {
      '/e500': () => ({ status: 500, body: '{"error":"boom"}' }),
      '/e500text': () => ({ status: 500, body: 'Internal Server Error' }),
      '/e404': () => ({ status: 404, body: '{}' }),
    },
    async drive(p) {
      for (const c of ['e500', 'e500text', 'e404']) { p.text(req('get', c)); p.text(req('post', c, '')); }
      await p.frames_(6);
    },
  },
  {
    name: 'backend unreachable',
    backendDown: true,
    async drive(p) { p.text(req('get', 'abc')); p.text(req('post', 'abc', '{}')); p.binary(req('get', 'bin')); await p.frames_(3, 8000); },
  },
  {
    name: 'backend drops the connection',
    routes: { '/drop': () => ({ destroy: true }) },
    async drive(p) { p.text(req('get', 'drop')); p.text(req('post', 'drop', '{}')); await p.frames_(2, 8000); },
  },
  {
    name: 'slow backend: a reply after 1.5 s, a ping and a request waiting meanwhile',
    routes: { '/slow': () => ({ delay: 1500, body: '{"slow":true}' }) },
    async drive(p) {
      p.text(req('get', 'slow'));
      await sleep(200);
      p.send(frame({ opcode: 9, payload: 'while-slow' }));
      p.text(req('post', 'fast', 'f'));
      await sleep(700);
      p.mark('0.9 s in');
      await p.frames_(3, 5000);
    },
  },
  {
    name: 'large replies of a few MiB (get and post, text and binary)',
    routes: { '/big': () => bigValue(3 * MiB), '/big5': () => bigValue(5 * MiB + 17) },
    async drive(p) { p.text(req('get', 'big')); p.binary(req('post', 'big5', 'x')); p.text(req('get', 'small')); await p.frames_(3, 15000); },
  },
  {
    name: 'binary vs text requests',
    log: LOG_ENTRIES,
    async drive(p) {
      p.binary(req('get', 'b1')); p.text(req('get', 't1')); p.binary('not json'); p.text('not json'); p.binary(''); p.binary(req('post', 'GET_VQ_LOG'));
      await p.frames_(6);
    },
  },
  {
    name: 'many requests pipelined in one write',
    log: LOG_ENTRIES,
    routes: { '/slowish': () => ({ delay: 100, body: '{"s":1}' }) },
    async drive(p) {
      const parts = [];
      for (let i = 0; i < 40; i++) {
        const kind = i % 5;
        if (kind === 0) parts.push(frame({ payload: req('get', `p${i}`) }));
        else if (kind === 1) parts.push(frame({ opcode: 2, payload: req('post', `p${i}`, String(i)) }));
        else if (kind === 2) parts.push(frame({ payload: '{}' }));
        else if (kind === 3) parts.push(frame({ payload: req('get', 'GET_VQ_LOG') }));
        else parts.push(frame({ payload: req('get', 'slowish') }));
      }
      p.send(Buffer.concat(parts));
      await p.frames_(40, 15000);
    },
  },
  {
    name: 'ten thousand empty requests and pings pipelined in one write',
    async drive(p) {
      const parts = [];
      for (let i = 0; i < 10000; i++) parts.push(frame({ payload: i % 2 ? '{}' : '' }), ...(i % 1000 === 0 ? [frame({ opcode: 9, payload: `k${i}` })] : []));
      p.send(Buffer.concat(parts));
      await p.frames_(10010, 20000);
    },
  },
  {
    name: 'requests, then a protocol error, in one write',
    routes: { '/slowish': () => ({ delay: 100, body: '{"s":1}' }) },
    async drive(p) {
      p.send(Buffer.concat([frame({ payload: req('get', 'a') }), frame({ payload: req('get', 'slowish') }), frame({ payload: '{}' }), frame({ opcode: 9, payload: 'pp' }), frame({ masked: false, payload: 'x' })]));
      await p.closed(5000);
    },
  },
  {
    name: 'a slow request and a close frame in one write',
    routes: { '/slow': () => ({ delay: 500, body: '{"slow":1}' }) },
    async drive(p) { p.send(Buffer.concat([frame({ payload: req('get', 'slow') }), frame({ opcode: 8, payload: closePayload(1000, 'done') })])); await p.closed(5000); },
  },
  {
    name: 'a log request with the file missing, pipelined with relays',
    log: null,
    async drive(p) {
      p.send(Buffer.concat([frame({ payload: req('get', 'GET_VQ_LOG') }), frame({ payload: req('get', 'one') }), frame({ opcode: 2, payload: req('post', 'GET_VQ_LOG') }), frame({ payload: req('get', 'two') })]));
      await p.frames_(2);
    },
  },
  {
    name: 'a ping answered while a fragmented message waits for its end',
    async drive(p) {
      const whole = req('post', 'later', 'rest comes later');
      p.send(Buffer.concat([frame({ opcode: 1, fin: false, payload: whole.slice(0, 12) }), frame({ opcode: 9, payload: 'early' })]));
      await sleep(300);
      p.mark('before the rest');
      p.send(frame({ opcode: 0, payload: whole.slice(12) }));
      await p.frames_(2);
    },
  },
  {
    name: 'a page that does not read for a while (large replies), then reads',
    routes: { '/big': () => bigValue(2 * MiB) },
    async drive(p) {
      p.socket.pause();
      for (let i = 0; i < 6; i++) p.text(req('get', 'big'));
      p.text(req('get', 'after'));
      await sleep(1500);
      p.socket.resume();
      await p.frames_(7, 20000);
      p.text(req('get', 'last'));
      await p.frames_(8);
    },
  },
  {
    name: 'ping and pong between messages, empty and 125-byte pings',
    async drive(p) {
      p.text(req('get', 'a'));
      p.send(frame({ opcode: 9, payload: 'p1' }));
      p.send(frame({ opcode: 9 }));
      p.send(frame({ opcode: 9, payload: Buffer.alloc(125, 0x61) }));
      p.send(frame({ opcode: 10, payload: 'unsolicited' }));
      p.text(req('get', 'b'));
      await p.frames_(5);
    },
  },
  {
    name: 'ping in the middle of a fragmented message',
    async drive(p) {
      const whole = req('post', 'frag', 'in three parts');
      p.send(frame({ opcode: 1, fin: false, payload: whole.slice(0, 10) }));
      p.send(frame({ opcode: 9, payload: 'mid' }));
      p.send(frame({ opcode: 0, fin: false, payload: whole.slice(10, 20) }));
      p.send(frame({ opcode: 10, payload: 'pong-mid' }));
      p.send(frame({ opcode: 0, fin: true, payload: whole.slice(20) }));
      // A fragmented binary message made of empty fragments around the content.
      p.send(frame({ opcode: 2, fin: false }));
      p.send(frame({ opcode: 0, fin: false, payload: req('get', 'bfrag') }));
      p.send(frame({ opcode: 0, fin: true }));
      await p.frames_(3);
    },
  },
];
