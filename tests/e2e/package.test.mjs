// The Debian package: built by the build folder's `package` target, its contents and control fields
// read with dpkg-deb, then unpacked into a temporary folder, where the unpacked server is run and its
// user unit and desktop entry are checked.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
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

// The keys this unit may use, where systemd-analyze is not there to check them.
const UNIT_KEYS = {
  Unit: ['Description', 'Documentation', 'After', 'Wants', 'PartOf'],
  Service: ['Type', 'ExecStart', 'Restart', 'RestartSec', 'Environment', 'WorkingDirectory'],
  Install: ['WantedBy'],
};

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
    const made = run('cmake', ['--build', BUILD, '--target', 'package', '-j', '2']);
    assert.equal(made.status, 0, `cmake --build --target package:\n${made.stdout}\n${made.stderr}`);
    root = await tempDir('package-');
    execFileSync('dpkg-deb', ['-x', deb, root]);
  });
  after(async () => { if (root) await fs.rm(root, { recursive: true, force: true }); });

  test('holds the server, its manual page, the user unit and the desktop entry, all owned by root', () => {
    const listing = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' });
    const files = listing.split('\n').filter((l) => /^-/.test(l)).map((l) => {
      const [mode, owner, , , , name] = l.split(/\s+/);
      return { mode, owner, name };
    });
    assert.deepEqual(files.map((f) => f.name).sort(), [
      './usr/bin/webserver',
      './usr/lib/systemd/user/webserver.service',
      './usr/share/applications/webserver.desktop',
      './usr/share/man/man1/webserver.1.gz',
    ]);
    for (const f of files) {
      assert.equal(f.owner, 'root/root', f.name);
      assert.equal(f.mode, f.name === './usr/bin/webserver' ? '-rwxr-xr-x' : '-rw-r--r--', f.name);
    }
  });

  test('control fields: version from the build, computed dependencies, a description', () => {
    const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
    assert.equal(field('Package'), 'webserver');
    assert.equal(field('Version'), version);
    const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
    for (const lib of ['libc6', 'libcurl4', 'libssl3', 'libstdc++6']) assert.ok(depends.includes(lib), `${lib} in Depends: ${depends}`);
    assert.match(field('Description'), /\S.*\n \S/, 'a summary line and a long description');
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

  test('the user unit starts the installed binary, restarts on failure and names every setting', async () => {
    const unitFile = path.join(root, 'usr/lib/systemd/user/webserver.service');
    const text = await fs.readFile(unitFile, 'utf8');
    const entries = iniEntries(text);
    const value = (section, key) => entries.filter(([s, k]) => s === section && k === key).map(([, , v]) => v);
    assert.deepEqual(value('Service', 'ExecStart'), ['/usr/bin/webserver']);
    assert.deepEqual(value('Service', 'Restart'), ['on-failure']);
    assert.deepEqual(value('Install', 'WantedBy'), ['default.target']);
    for (const name of ['VQ_WEBSERVER_PORT', 'VQ_FACE_URL', 'VQ_FACE_PORT', 'VQ_WEB_ROOT']) {
      assert.match(text, new RegExp(`^#Environment=${name}=`, 'm'), `a commented Environment= line for ${name}`);
    }

    // systemd's own check, with the binary where it was unpacked; without systemd, the keys are ours to check.
    const copy = path.join(await tempDir('unit-'), 'webserver.service');
    await fs.writeFile(copy, text.replace(/^ExecStart=\/usr\/bin\/webserver$/m, `ExecStart=${bin()}`));
    if (onPath('systemd-analyze')) {
      const runtime = await tempDir('xdg-runtime-');
      await fs.chmod(runtime, 0o700);
      const r = run('systemd-analyze', ['verify', '--user', '--man=no', copy], { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, timeout: 30000 });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr.trim(), '', 'no warnings');
    } else {
      for (const [section, key] of entries) {
        assert.ok(UNIT_KEYS[section]?.includes(key), `[${section}] ${key} is a key of that section`);
      }
    }
    await fs.rm(path.dirname(copy), { recursive: true, force: true });
  });

  test('the desktop entry starts the installed server', async () => {
    const file = path.join(root, 'usr/share/applications/webserver.desktop');
    const text = await fs.readFile(file, 'utf8');
    assert.match(text, /^\[Desktop Entry\]\n/);
    const entries = new Map(iniEntries(text).map(([, k, v]) => [k, v]));
    assert.equal(entries.get('Type'), 'Application');
    assert.equal(entries.get('Exec'), '/usr/bin/webserver');
    assert.equal(entries.get('Terminal'), 'false');
    assert.ok(entries.get('Name'));
    // The validator comes with the test set of scripts/bootstrap (desktop-file-utils).
    assert.ok(onPath('desktop-file-validate'), 'desktop-file-validate is installed');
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
