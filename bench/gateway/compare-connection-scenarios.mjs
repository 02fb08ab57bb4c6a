// The gateway's differential check (compare.mjs): the scenarios of floods, memory, pages that go
// away or reset, handshakes, several pages at once and the end of the process.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServer, freePort } from '../../tests/e2e/lib/server.mjs';
import { frame, upgradeRequest } from '../../tests/e2e/gateway-client.mjs';
import { sleep, MiB, Page } from './compare-peers.mjs';
import { req, closePayload, bigValue, lengthAnswer, LOG_ENTRIES } from './compare-scenarios.mjs';

export const CONNECTION_SCENARIOS = [
  // A flood of control frames in one write, then a request: pongs are ignored, each ping answered.
  ...[[10, 'pong', 5000, 1], [9, 'ping', 300, 301]].map(([opcode, kind, count, frames]) => ({
    name: `${kind} flood, then a request`,
    async drive(p) {
      p.send(Buffer.concat(Array.from({ length: count }, (_, i) => frame({ opcode, payload: `${kind} ${i}` }))));
      p.text(req('get', `after-${kind}s`));
      await p.frames_(frames, 10000);
    },
  })),
  ...[
    ['close 1000 with a reason', closePayload(1000, 'bye')],
    ['close 1001 without a reason', closePayload(1001)],
    ['close 4000 with a UTF-8 reason', closePayload(4000, 'fin \u00e9')],
    ['close without a code', Buffer.alloc(0)],
    ['close with a one-byte payload', Buffer.from([3])],
  ].map(([name, payload]) => ({
    name: `close from the page: ${name}`,
    async drive(p) { p.text(req('get', 'before')); await p.frames_(1); p.send(frame({ opcode: 8, payload })); await p.closed(); },
  })),
  {
    name: 'close from the page with a request behind it in the same write',
    async drive(p) { p.send(Buffer.concat([frame({ opcode: 8, payload: closePayload(1000) }), frame({ payload: req('get', 'late') })])); await p.closed(); },
  },
  {
    name: 'the page goes away without a close frame, mid-frame',
    async drive(p) {
      p.text(req('get', 'before')); await p.frames_(1);
      p.send(frame({ payload: req('get', 'cut') }).subarray(0, 9));
      await sleep(100);
      p.socket.end();
      await p.closed();
    },
  },
  ...[
    ['unmasked frame', frame({ masked: false, payload: req('get', 'x') })],
    ['unknown opcode 3', frame({ opcode: 3, payload: 'x' })],
    ['unknown opcode 11', frame({ opcode: 11 })],
    ['reserved bit', frame({ rsv: 0x40, payload: req('get', 'x') })],
    ['continuation without a message', frame({ opcode: 0, payload: 'x' })],
    ['message start inside a fragmented message', Buffer.concat([frame({ fin: false, payload: 'a' }), frame({ payload: 'b' })])],
    ['ping without FIN', frame({ opcode: 9, fin: false, payload: 'x' })],
    ['ping longer than 125', frame({ opcode: 9, payload: Buffer.alloc(126) })],
    ['close code 1005', frame({ opcode: 8, payload: closePayload(1005) })],
    ['close code 2000', frame({ opcode: 8, payload: closePayload(2000) })],
    ['close reason not UTF-8', frame({ opcode: 8, payload: closePayload(1000, Buffer.from([0x61, 0xff, 0x62])) })],
  ].map(([name, bytes]) => ({
    name: `protocol error: ${name}`,
    async drive(p) { p.text(req('get', 'before')); await p.frames_(1); p.send(bytes); await p.closed(); },
  })),
  {
    name: 'a message past the read limit (one frame header of 33 MiB)',
    async drive(p) {
      p.text(req('get', 'before')); await p.frames_(1);
      p.send(frame({ payload: Buffer.alloc(16), length: 33 * MiB }).subarray(0, 14 + 16));
      await p.closed(5000);
    },
  },
  {
    name: 'a message past the read limit (fragments adding up past 32 MiB)',
    async drive(p) {
      p.text(req('get', 'before')); await p.frames_(1);
      const chunk = Buffer.alloc(4 * MiB, 0x20);
      p.send(frame({ opcode: 1, fin: false, payload: chunk }));
      for (let i = 0; i < 9 && !p.ended; i++) { p.send(frame({ opcode: 0, fin: false, payload: chunk })); await sleep(20); }
      await p.closed(10000);
    },
  },
  // Within a memory limit of 256 MiB the budget is its floor of 64 MiB: two unfinished messages of
  // 30 MiB cannot both be held, so a later page waits for room until the first message ends. The
  // backend answers briefly, or echoes each 30 MiB body back.
  // (Three pages whose bodies are echoed back take either build past the limit, to the kernel's
  // out-of-memory kill, at a point that varies from run to run: no case for a comparison.)
  ...[['two pages, a brief answer', 2, () => '{"ok":1}'], ['two pages, each body echoed back', 2]]
    .map(([what, count, route]) => ({
      name: `a message waiting for room in the memory budget: ${what}`,
      memoryLimit: 256 * MiB,
      multi: true,
      routes: route ? { '*': route } : {},
      async drive(_, ctx) {
        const pages = Array.from({ length: count }, () => ctx.page());
        for (const p of pages) await p.open();
        const whole = pages.map((_, i) => frame({ payload: Buffer.from(req('post', `page${i}`, 'm'.repeat(30 * MiB))) }));
        const [first, ...later] = pages;
        first.send(whole[0].subarray(0, whole[0].length - 10));
        await sleep(500);
        later.forEach((p, i) => p.send(whole[i + 1].subarray(0, whole[i + 1].length - 10)));
        await sleep(800);
        later.forEach((p, i) => p.send(whole[i + 1].subarray(whole[i + 1].length - 10)));
        await sleep(300);
        pages.forEach((p) => p.mark('before the first message ends'));
        first.send(whole[0].subarray(whole[0].length - 10));
        for (const p of pages) await p.frames_(1, 10000);
        for (const p of pages) { p.send(frame({ opcode: 8, payload: closePayload(1000) })); await p.closed(); }
      },
    })),
  {
    name: 'a large request (1 MiB data in a POST)',
    async drive(p) { p.text(req('post', 'bigreq', 'd'.repeat(MiB))); await p.frames_(1, 10000); },
  },
  {
    name: 'handshake refusals: POST, foreign origin, bad version, no key',
    multi: true,
    async drive(_, ctx) {
      const cases = [
        { method: 'POST' },
        { fields: { Origin: 'http://evil.example' } },
        { fields: { 'Sec-WebSocket-Version': '8' } },
        { fields: { 'Sec-WebSocket-Key': null } },
        { fields: { Connection: 'keep-alive' } },
      ];
      for (const c of cases) {
        const p = ctx.page();
        await p.open({ request: upgradeRequest(ctx.host, c) });
        await p.closed(1500);
        p.close();
      }
    },
  },
  {
    name: 'handshake variants: token lists, case, subprotocol and extension offers, paths',
    multi: true,
    async drive(_, ctx) {
      const cases = [
        { fields: { Connection: 'keep-alive, Upgrade' } },
        { fields: { Upgrade: 'WebSocket', Connection: 'upgrade' } },
        { fields: { 'Sec-WebSocket-Protocol': 'chat, json' } },
        { fields: { 'Sec-WebSocket-Extensions': 'permessage-deflate; client_max_window_bits' } },
        { path: '/ws?x=1' },
        { path: '/ws/' },
        { fields: { Origin: 'null' } },
      ];
      for (const c of cases) {
        const p = ctx.page();
        await p.open({ request: upgradeRequest(ctx.host, c) });
        if (p.head.startsWith('HTTP/1.1 101')) {
          p.text(req('get', 'variant'));
          await p.frames_(1);
          p.send(frame({ opcode: 8, payload: closePayload(1000) }));
        }
        await p.closed(1500);
        p.close();
      }
    },
  },
  {
    name: 'sixteen pages at once, each with pipelined relays, log requests and empty requests',
    sortBackend: true,
    log: LOG_ENTRIES,
    routes: { '/slowish': () => ({ delay: 30, body: '{"s":1}' }) },
    async drive(_, ctx) {
      const pages = Array.from({ length: 16 }, () => ctx.page());
      await Promise.all(pages.map((p) => p.open()));
      pages.forEach((p, k) => {
        const parts = [];
        for (let i = 0; i < 30; i++) {
          const kind = (i + k) % 4;
          if (kind === 0) parts.push(frame({ payload: req('get', `pg${k}-${i}`) }));
          else if (kind === 1) parts.push(frame({ opcode: 2, payload: req('post', 'slowish', `${k}/${i}`) }));
          else if (kind === 2) parts.push(frame({ payload: req('get', 'GET_VQ_LOG') }));
          else parts.push(frame({ payload: '' }));
        }
        p.send(Buffer.concat(parts));
      });
      await Promise.all(pages.map((p) => p.frames_(30, 15000)));
    },
  },
  {
    name: 'header line: fields in map form, masked secrets, a request right after the upgrade',
    async drive(p) { p.text(req('get', 'x')); await p.frames_(1); },
    open: (host) => ({
      request: upgradeRequest(host, { fields: { 'X-Zed': ['1', '2'], 'accept-language': 'en', Cookie: '_a=secret', Authorization: 'Basic c2VjcmV0', Origin: `http://${host}` } }),
      extra: frame({ payload: req('get', 'with-upgrade') }),
    }),
  },
  {
    name: 'reply frame lengths at the 7-bit, 16-bit and 64-bit borders',
    routes: { '*': (r) => lengthAnswer(r.url.slice(1)) },
    async drive(p) {
      const sizes = [2, 125, 126, 127, 65535, 65536, 65537];
      for (const n of sizes) p.text(req('get', `len${n}`));
      await p.frames_(sizes.length);
    },
  },
  {
    name: 'a request delivered one byte per write, then one split inside its frame header',
    async drive(p) {
      const bytes = frame({ payload: req('post', 'bytewise', 'slow page') });
      for (const b of bytes) { p.send(Buffer.from([b])); await sleep(2); }
      await p.frames_(1);
      const big = frame({ payload: req('post', 'split', 'z'.repeat(70000)) });
      p.send(big.subarray(0, 3)); await sleep(50); p.send(big.subarray(3, 7)); await sleep(50); p.send(big.subarray(7));
      await p.frames_(2);
    },
  },
  {
    name: 'many small fragments, a control frame between each',
    async drive(p) {
      const whole = Buffer.from(req('post', 'fragments', 'f'.repeat(200)));
      const parts = [];
      for (let i = 0; i < whole.length; i += 7) {
        const last = i + 7 >= whole.length;
        parts.push(frame({ opcode: i === 0 ? 1 : 0, fin: last, payload: whole.subarray(i, i + 7) }));
        if (!last) parts.push(frame({ opcode: i % 14 ? 10 : 9, payload: `c${i}` }));
      }
      p.send(Buffer.concat(parts));
      await p.frames_(1 + Math.ceil(whole.length / 14), 5000);
    },
  },
  {
    name: 'close frame while a relay is pending',
    routes: { '/slow': () => ({ delay: 800, body: '{"slow":1}' }) },
    async drive(p) { p.text(req('get', 'slow')); await sleep(100); p.send(frame({ opcode: 8, payload: closePayload(1000, 'now') })); await p.closed(5000); },
  },
  {
    name: 'protocol error while a relay is pending',
    routes: { '/slow': () => ({ delay: 800, body: '{"slow":1}' }) },
    async drive(p) { p.binary(req('post', 'slow', '')); await sleep(100); p.send(frame({ opcode: 5 })); await p.closed(5000); },
  },
  {
    name: 'the page goes away while a relay is pending',
    routes: { '/slow': () => ({ delay: 600, body: '{"slow":1}' }) },
    async drive(p) { p.text(req('get', 'slow')); await sleep(100); p.close(); await sleep(1200); },
  },
  // A page that stops reading, asks, and resets the connection while the first reply is still being
  // written: each reply is larger than what the socket buffers on both sides can hold.
  ...[
    ['large replies', { routes: { '/big': () => bigValue(24 * MiB) } }, Array(4).fill(req('get', 'big')), 800],
    ['a large daemon log reply', { log: Array.from({ length: 160000 }, (_, i) => `Dec 14 09:27:01 localhost tolmad[${i}]: entry ${i} ${'v'.repeat(120)}`).join('\n') },
      [req('get', 'GET_VQ_LOG'), req('get', 'GET_VQ_LOG')], 1500],
    ['an empty reply queued behind a large one', { routes: { '/big': () => bigValue(24 * MiB) } }, [req('get', 'big'), '{}'], 1000],
  ].map(([name, settings, messages, holdMs]) => ({
    name: `the page goes away while not reading: ${name}`,
    ...settings,
    async drive(p) {
      p.socket.pause();
      for (const m of messages) p.text(m);
      await sleep(holdMs);
      p.socket.resetAndDestroy();
      await sleep(800);
    },
  })),
  {
    name: 'the page resets while a failing relay is pending (the error record cannot be written)',
    routes: { '/dropslow': () => ({ delay: 600, destroy: true }) },
    async drive(p) { p.text(req('get', 'dropslow')); await sleep(100); p.socket.resetAndDestroy(); await sleep(1200); },
  },
  {
    name: 'the page resets while a relay is pending (the reply cannot be written)',
    routes: { '/slow': () => ({ delay: 600, body: '{"slow":1}' }) },
    async drive(p) { p.text(req('post', 'slow', 'x')); await sleep(100); p.socket.resetAndDestroy(); await sleep(1200); },
  },
  {
    name: 'ping while the page does not read a large reply',
    routes: { '/big': () => bigValue(24 * MiB) },
    async drive(p) {
      p.socket.pause();
      p.text(req('get', 'big')); p.text(req('get', 'small'));
      await sleep(300);
      p.send(frame({ opcode: 9, payload: 'held' }));
      p.text(req('get', 'small'));
      await sleep(700);
      p.socket.resume();
      await p.frames_(4, 15000);
    },
  },
  {
    name: 'close from the page inside a fragmented message',
    async drive(p) { p.send(frame({ opcode: 1, fin: false, payload: '{"method":' })); p.send(frame({ opcode: 8, payload: closePayload(1001) })); await p.closed(); },
  },
  {
    name: 'a large daemon log (a reply of a few MiB)',
    log: Array.from({ length: 30000 }, (_, i) => `Dec 14 09:27:01 localhost tolmad[${i}]: entry <${i}> ${'w'.repeat(60)}`).join('\n'),
    async drive(p) { p.text(req('get', 'GET_VQ_LOG')); p.text(req('get', 'GET_VQ_LOG')); await p.frames_(2, 15000); },
  },
  {
    name: 'two pages: a slow relay on one does not hold the other',
    multi: true,
    routes: { '/slow': () => ({ delay: 1000, body: '{"slow":1}' }) },
    async drive(_, ctx) {
      const a = ctx.page(), b = ctx.page();
      await a.open(); await b.open();
      a.text(req('get', 'slow'));
      await sleep(100);
      b.text(req('get', 'fast')); b.text(req('get', 'GET_VQ_LOG'));
      await b.frames_(2);
      a.mark('page 1 answered'); b.mark('page 1 answered');
      await a.frames_(1);
      b.send(frame({ opcode: 8, payload: closePayload(1000) }));
      await b.closed();
      await sleep(100);
      a.send(frame({ opcode: 8, payload: closePayload(1001) }));
      await a.closed();
    },
  },
  {
    name: 'browser_close with a method: the process ends with status 0',
    async drive(p) { p.text(req('get', 'before')); await p.frames_(1); p.text(req('get', 'browser_close')); await p.closed(5000); },
    exits: true,
  },
  {
    name: 'browser_close as a binary POST after a pending relay',
    routes: { '/slow': () => ({ delay: 500, body: '{"slow":true}' }) },
    async drive(p) { p.text(req('get', 'slow')); p.binary(req('post', 'browser_close', 'x')); await p.closed(5000); },
    exits: true,
  },
];
