// The Debian package: built by the build folder's `package` target, its contents and control fields
// read with dpkg-deb and judged by lintian, then unpacked into a temporary folder, where the unpacked
// server is run, its user unit is checked by systemd-analyze (verify and the security rating) and run
// through its own browser opener, and its desktop entry by desktop-file-validate. The checkers come
// with the test set of scripts/bootstrap (lintian, systemd, desktop-file-utils); a missing one fails.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import os from 'node:os';
import fs from 'node:fs/promises';
import path from 'node:path';
import zlib from 'node:zlib';
import { BUILD, startServer, tempDir } from './lib/server.mjs';

function run(cmd, args, opts = {}) {
  return spawnSync(cmd, args, { encoding: 'utf8', timeout: 600000, ...opts });
}

function onPath(cmd) {
  return run('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

async function cacheValue(name) {
  const cache = await fs.readFile(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
  assert.ok(m, `${name} in the CMake cache`);
  return m[1];
}

// Lines of an INI-style file (unit, desktop entry) as [section, key, value]; comments and blank lines
// left out. Any other line is a syntax error.
function iniEntries(text) {
  const entries = [];
  let section = null;
  text.split('\n').forEach((line, i) => {
    if (line.trim() === '' || /^[#;]/.test(line)) return;
    const head = /^\[([^\]]+)\]$/.exec(line);
    if (head) { section = head[1]; return; }
    const kv = /^([A-Za-z][A-Za-z0-9-]*)=(.*)$/.exec(line);
    assert.ok(kv && section, `line ${i + 1} is a key=value line inside a section: ${JSON.stringify(line)}`);
    entries.push([section, kv[1], kv[2]]);
  });
  return entries;
}

// systemd-analyze wants a runtime directory of the user's, which a test machine may lack.
async function analyze(args) {
  assert.ok(onPath('systemd-analyze'), 'systemd-analyze is installed (package systemd)');
  const runtime = await tempDir('xdg-runtime-');
  await fs.chmod(runtime, 0o700);
  try {
    return run('systemd-analyze', args, { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, timeout: 60000 });
  } finally {
    await fs.rm(runtime, { recursive: true, force: true });
  }
}

// A command line of a unit file as systemd hands it to the program: "$$" stands for "$".
function unitCommand(line) {
  return line.replace(/\$\$/g, '$');
}

describe('Debian package', { timeout: 900000 }, () => {
  let deb;
  let root;
  let version;
  const bin = () => path.join(root, 'usr/bin/webserver');

  before(async () => {
    version = await cacheValue('WEBSERVER_VERSION');
    const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
    deb = path.join(BUILD, `webserver_${version}_${arch}.deb`);
    await fs.rm(deb, { force: true });
    const made = run('cmake', ['--build', BUILD, '--target', 'package', '-j', String(os.cpus().length)]);
    assert.equal(made.status, 0, `cmake --build --target package:\n${made.stdout}\n${made.stderr}`);
    root = await tempDir('package-');
    execFileSync('dpkg-deb', ['-x', deb, root]);
  });
  after(async () => { if (root) await fs.rm(root, { recursive: true, force: true }); });

  test('holds the server, its manual page, the user unit with its opener, the desktop entry and the Debian docs, all owned by root', () => {
    const listing = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' });
    const files = listing.split('\n').filter((l) => /^-/.test(l)).map((l) => {
      const [mode, owner, , , , name] = l.split(/\s+/);
      return { mode, owner, name };
    });
    const executables = ['./usr/bin/webserver', './usr/lib/webserver/start-from-menu', './usr/lib/webserver/xdg-open'];
    assert.deepEqual(files.map((f) => f.name).sort(), [
      './usr/bin/webserver',
      './usr/lib/systemd/user/webserver.service',
      './usr/lib/webserver/start-from-menu',
      './usr/lib/webserver/xdg-open',
      './usr/share/applications/webserver.desktop',
      './usr/share/doc/webserver/changelog.Debian.gz',
      './usr/share/doc/webserver/copyright',
      './usr/share/man/man1/webserver.1.gz',
    ]);
    for (const f of files) {
      assert.equal(f.owner, 'root/root', f.name);
      assert.equal(f.mode, executables.includes(f.name) ? '-rwxr-xr-x' : '-rw-r--r--', f.name);
    }
  });

  test('control fields: version from the build, computed dependencies, a description', () => {
    const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
    assert.equal(field('Package'), 'webserver');
    assert.equal(field('Version'), version);
    const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
    for (const lib of ['libc6', 'libcurl4', 'libssl3', 'libstdc++6', 'zlib1g']) assert.ok(depends.includes(lib), `${lib} in Depends: ${depends}`);
    assert.match(field('Description'), /\S.*\n \S/, 'a summary line and a long description');
    assert.match(field('Maintainer'), /^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$/, 'a name and a mail address with a domain');
  });

  test('the changelog is for this version and the copyright file is machine-readable', async () => {
    const doc = path.join(root, 'usr/share/doc/webserver');
    const changelog = zlib.gunzipSync(await fs.readFile(path.join(doc, 'changelog.Debian.gz'))).toString('utf8');
    assert.match(changelog.split('\n')[0], new RegExp(`^webserver \\(${version.replace(/\./g, '\\.')}\\) `));
    const copyright = await fs.readFile(path.join(doc, 'copyright'), 'utf8');
    assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
    assert.match(copyright, /^Files: \*\n/m);
  });

  // Errors and warnings fail, and so does any binary that misses one of Debian's hardening flags
  // (an information tag), except in a sanitizer build, whose runtime replaces the fortified calls;
  // the pedantic and information tags are shown so that they are seen.
  test('lintian finds no error, no warning and no missing hardening', () => {
    const sanitized = Boolean(process.env.WEBSERVER_SANITIZED);
    assert.ok(onPath('lintian'), 'lintian is installed');
    const r = run('lintian', ['--pedantic', '-I', '--tag-display-limit', '0', deb], { timeout: 300000 });
    const tags = r.stdout.split('\n').filter((l) => /^[EWIPXO]: /.test(l));
    const failing = tags.filter((l) => /^[EW]: /.test(l) || (!sanitized && /hardening-no-/.test(l)));
    assert.deepEqual(failing, [], `lintian:\n${r.stdout}${r.stderr}`);
    assert.ok(r.status === 0 || tags.length > 0, `lintian ran (status ${r.status}):\n${r.stderr}`);
    if (tags.length) console.log(`lintian, tags that do not fail:\n${tags.join('\n')}`);
  });

  test('the unpacked server prints the build values', () => {
    const r = run(bin(), ['-v'], { env: { PATH: '/nonexistent' }, timeout: 5000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `velmar: Информация о сборке\nВерсия:  ${version}\n`);
    assert.equal(r.stderr, '');
  });

  test('the unpacked server serves a file and a client route', async () => {
    const entry = '<!doctype html><title>packaged</title>\n';
    const srv = await startServer({ binary: bin(), webRoot: { 'index.html': entry, 'static/app.js': 'let packaged;\n' } });
    try {
      await srv.stdout.waitFor(`Server is listening...  :${srv.port}`);
      const file = await fetch(`${srv.url}/static/app.js`);
      assert.equal(file.status, 200);
      assert.equal(await file.text(), 'let packaged;\n');
      const route = await fetch(`${srv.url}/settings/network`);
      assert.equal(route.status, 200);
      assert.equal(route.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(await route.text(), entry);
      assert.deepEqual(await srv.browserCalls(), [`http://localhost:${srv.port}`]);
    } finally {
      await srv.stop();
    }
  });

  test('the user unit starts the installed binary with the session, on loopback, and names every setting', async () => {
    const text = await fs.readFile(path.join(root, 'usr/lib/systemd/user/webserver.service'), 'utf8');
    const entries = iniEntries(text);
    const value = (section, key) => entries.filter(([s, k]) => s === section && k === key).map(([, , v]) => v);
    assert.deepEqual(value('Service', 'ExecStart'), ['/usr/bin/webserver']);
    assert.deepEqual(value('Service', 'Restart'), ['on-failure']);
    assert.deepEqual(value('Unit', 'PartOf'), ['graphical-session.target']);
    assert.deepEqual(value('Unit', 'After'), ['graphical-session.target']);
    assert.deepEqual(value('Install', 'WantedBy'), ['graphical-session.target']);
    const env = value('Service', 'Environment');
    assert.ok(env.includes('VQ_WEBSERVER_PORT=127.0.0.1:8080'), `listens on loopback: ${env}`);
    // The opener's folder comes first on PATH, and it is where the package puts the opener.
    const pathEntry = env.find((e) => e.startsWith('PATH='));
    assert.ok(pathEntry, 'the unit sets PATH');
    assert.equal(pathEntry.slice(5).split(':')[0], '/usr/lib/webserver');
    for (const name of ['VQ_FACE_URL', 'VQ_FACE_PORT', 'VQ_WEB_ROOT']) {
      assert.match(text, new RegExp(`^#Environment=${name}=`, 'm'), `a commented Environment= line for ${name}`);
    }
  });

  test('systemd-analyze: the unit verifies clean and its sandbox rates under 5.0', async () => {
    const text = await fs.readFile(path.join(root, 'usr/lib/systemd/user/webserver.service'), 'utf8');
    // With the binary where it was unpacked, since verify looks the program up.
    const dir = await tempDir('unit-');
    const copy = path.join(dir, 'webserver.service');
    try {
      await fs.writeFile(copy, text.replace(/^ExecStart=\/usr\/bin\/webserver$/m, `ExecStart=${bin()}`));
      const verified = await analyze(['verify', '--user', '--man=no', copy]);
      assert.equal(verified.status, 0, verified.stderr);
      assert.equal(verified.stderr.trim(), '', 'no warnings');

      // systemd 252 takes --offline with a value; the threshold counts in tenths.
      const rated = await analyze(['security', '--offline=yes', '--user', '--threshold=49', copy]);
      const level = /Overall exposure level for webserver\.service: (\d+\.\d)/.exec(rated.stdout);
      assert.ok(level, `an exposure level:\n${rated.stdout}${rated.stderr}`);
      assert.ok(Number(level[1]) < 5.0, `exposure ${level[1]}:\n${rated.stdout}`);
      assert.equal(rated.status, 0, rated.stderr);
    } finally {
      await fs.rm(dir, { recursive: true, force: true });
    }
  });

  // The unit's ExecStartPre, run as systemd would run it: one journal line when the web root is
  // missing, nothing otherwise; the server starts in every case.
  test('the unit says in the journal when the web root is missing', async () => {
    const text = await fs.readFile(path.join(root, 'usr/lib/systemd/user/webserver.service'), 'utf8');
    const pre = iniEntries(text).filter(([s, k]) => s === 'Service' && k === 'ExecStartPre').map(([, , v]) => v);
    assert.equal(pre.length, 1);
    assert.ok(pre[0].startsWith('-'), 'its failure does not stop the start');
    const m = /^-\/bin\/sh -c '(.*)'$/.exec(pre[0]);
    assert.ok(m, pre[0]);
    const home = await tempDir('home-');
    try {
      await fs.mkdir(path.join(home, 'present'));
      const cases = [
        { name: 'default ~/www/ missing', env: {}, says: `${home}/www/` },
        { name: 'VQ_WEB_ROOT missing', env: { VQ_WEB_ROOT: `${home}/gone` }, says: `${home}/gone` },
        { name: 'VQ_WEB_ROOT present', env: { VQ_WEB_ROOT: `${home}/present` }, says: null },
        { name: 'VQ_WEB_ROOT empty (the working directory)', env: { VQ_WEB_ROOT: '' }, says: null },
      ];
      for (const c of cases) {
        const r = run('/bin/sh', ['-c', unitCommand(m[1])], { env: { PATH: '/usr/bin:/bin', HOME: home, ...c.env } });
        assert.equal(r.stdout, '', c.name);
        if (c.says === null) {
          assert.equal(r.stderr, '', c.name);
        } else {
          assert.equal(r.stderr, `webserver: the web root ${c.says} does not exist, so every page answers 404: ` +
            'put the web interface there (its index.html and static/) or set VQ_WEB_ROOT (systemctl --user edit webserver)\n', c.name);
        }
      }
    } finally {
      await fs.rm(home, { recursive: true, force: true });
    }
  });

  // The unit's PATH puts the package's opener in front of the real xdg-open. Fakes of systemd-run
  // and xdg-open record what they are asked; the opener must hand the real xdg-open, by its path,
  // to the user's service manager, or start it itself when the manager cannot be asked.
  test('the unit\'s opener starts the real xdg-open outside the sandbox', async () => {
    const opener = path.join(root, 'usr/lib/webserver');
    const work = await tempDir('opener-');
    const fakes = path.join(work, 'bin');
    const record = path.join(work, 'calls');
    await fs.mkdir(fakes);
    const fake = (name, status) => fs.writeFile(path.join(fakes, name),
      `#!/bin/sh\nprintf '%s\\n' "${name} $* PATH=$PATH" >> '${record}'\nexit ${status}\n`, { mode: 0o755 });
    const calls = async () => (await fs.readFile(record, 'utf8').catch(() => '')).split('\n').filter(Boolean);
    const url = 'http://127.0.0.1:8080';
    const handedOver = `systemd-run --user --quiet --no-block --collect --description=Browser opened by webserver -- ${fakes}/xdg-open ${url}`;
    try {
      const cases = [
        { name: 'the service manager starts it', systemdRun: 0, expect: [`${handedOver} PATH=${fakes}`] },
        { name: 'no service manager to ask', systemdRun: 1, expect: [`${handedOver} PATH=${fakes}`, `xdg-open ${url} PATH=${fakes}`] },
        { name: 'no systemd-run at all', systemdRun: null, expect: [`xdg-open ${url} PATH=${fakes}`] },
      ];
      for (const c of cases) {
        await fs.rm(record, { force: true });
        await fs.rm(path.join(fakes, 'systemd-run'), { force: true });
        await fake('xdg-open', 0);
        if (c.systemdRun !== null) await fake('systemd-run', c.systemdRun);
        const r = run(path.join(opener, 'xdg-open'), [url], { env: { PATH: `${opener}:${fakes}` }, timeout: 10000 });
        assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
        assert.deepEqual(await calls(), c.expect, c.name);
      }

      await fs.rm(record, { force: true });
      await fs.rm(path.join(fakes, 'xdg-open'));
      const alone = run(path.join(opener, 'xdg-open'), [url], { env: { PATH: `${opener}:${fakes}` }, timeout: 10000 });
      assert.equal(alone.status, 3);
      assert.equal(alone.stderr, 'xdg-open: no other xdg-open on PATH; install xdg-utils\n');
      assert.deepEqual(await calls(), [], 'systemd-run is not asked without a real opener');

      // The unpacked server, with the unit's PATH in front: the browser start goes through the opener.
      await fake('xdg-open', 0);
      await fake('systemd-run', 0);
      const srv = await startServer({ binary: bin(), env: { PATH: `${opener}:${fakes}` } });
      try {
        await srv.stdout.waitFor(`Server is listening...  :${srv.port}`);
        const deadline = Date.now() + 5000;
        while ((await calls()).length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        assert.deepEqual(await calls(), [
          `systemd-run --user --quiet --no-block --collect --description=Browser opened by webserver -- ${fakes}/xdg-open http://localhost:${srv.port} PATH=${fakes}`,
        ]);
      } finally {
        await srv.stop();
      }
    } finally {
      await fs.rm(work, { recursive: true, force: true });
    }
  });

  test('the desktop entry starts the installed server on loopback', async () => {
    const file = path.join(root, 'usr/share/applications/webserver.desktop');
    const text = await fs.readFile(file, 'utf8');
    assert.match(text, /^\[Desktop Entry\]\n/);
    const entries = new Map(iniEntries(text).map(([, k, v]) => [k, v]));
    assert.equal(entries.get('Type'), 'Application');
    assert.equal(entries.get('Exec'), '/usr/lib/webserver/start-from-menu');
    assert.equal(entries.get('Terminal'), 'false');
    assert.ok(entries.get('Name'));

    // Its command, with a fake in the binary's place that shows what it was started with: the
    // loopback address unless the session set one (even empty: the program takes it as written).
    const command = await fs.readFile(path.join(root, 'usr/lib/webserver/start-from-menu'), 'utf8');
    const dir = await tempDir('menu-');
    try {
      const fakeServer = path.join(dir, 'webserver');
      await fs.writeFile(fakeServer, '#!/bin/sh\nprintf \'%s|%s\\n\' "${VQ_WEBSERVER_PORT-unset}" "$*"\n', { mode: 0o755 });
      const copy = path.join(dir, 'start-from-menu');
      assert.ok(command.includes('/usr/bin/webserver'), 'starts the installed server');
      await fs.writeFile(copy, command.replaceAll('/usr/bin/webserver', fakeServer), { mode: 0o755 });
      for (const [session, expect] of [[undefined, '127.0.0.1:8080|'], [':9000', ':9000|'], ['', '|']]) {
        const env = { PATH: '/usr/bin:/bin' };
        if (session !== undefined) env.VQ_WEBSERVER_PORT = session;
        const r = run(copy, [], { env });
        assert.equal(r.stdout, `${expect}\n`, `session VQ_WEBSERVER_PORT ${JSON.stringify(session)}`);
      }
    } finally {
      await fs.rm(dir, { recursive: true, force: true });
    }

    assert.ok(onPath('desktop-file-validate'), 'desktop-file-validate is installed (package desktop-file-utils)');
    const r = run('desktop-file-validate', [file]);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.equal((r.stdout + r.stderr).trim(), '', 'no warnings or hints');
  });

  test('the manual page covers options, settings, exit statuses and files', async () => {
    const page = zlib.gunzipSync(await fs.readFile(path.join(root, 'usr/share/man/man1/webserver.1.gz'))).toString('utf8');
    assert.match(page, new RegExp(`^\\.TH WEBSERVER 1 .*${version.replace(/\./g, '\\.')}`, 'm'));
    for (const section of ['NAME', 'SYNOPSIS', 'OPTIONS', 'ENVIRONMENT', 'EXIT STATUS', 'FILES']) {
      assert.match(page, new RegExp(`^\\.SH ${section}$`, 'm'), section);
    }
    for (const name of ['VQ_WEBSERVER_PORT', 'VQ_FACE_URL', 'VQ_FACE_PORT', 'VQ_WEB_ROOT']) assert.ok(page.includes(name), name);
    assert.ok(page.includes(await cacheValue('WEBSERVER_DAEMON_LOG_PATH')), 'the log file of the build');
    assert.ok(page.includes('/usr/lib/systemd/user/webserver.service'), 'the unit where the package puts it');
    assert.doesNotMatch(page, /@[A-Z_]+@/, 'every template value filled in');
  });
});
