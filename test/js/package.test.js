'use strict';
// The published package, end to end: a copy of the tree gets its prebuilt
// addons (scripts/prebuild.js; the arm64 one where the cross compiler and
// qemu-user are installed), is packed with `npm pack`, and the tarball is
// installed into fresh projects by an npm that sees no compiler, with and
// without install scripts. The installed package must then work through
// require, import and its command, and, with no prebuild that loads, its
// install step must leave the system alone and name the command to run.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const platformDir = `${process.platform}-${process.arch}`;
const EXPORTS = require('../../src/addon/exports.json');

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.error, undefined);
  const output = `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`;
  assert.equal(result.status, 0, output);
  return result;
}

// What the tree holds apart from local builds, installs and caches.
function copyTree(destination) {
  const skipped = new Set(['.git', 'node_modules', 'prebuilds', '.cache']);
  fs.cpSync(root, destination, {
    recursive: true,
    filter: (source) => {
      const relative = path.relative(root, source);
      const name = path.basename(source);
      return !(skipped.has(name) || /^build($|-)/.test(relative) || name.endsWith('.tgz'));
    },
  });
}

function npmCli() {
  if (process.env.npm_execpath && fs.existsSync(process.env.npm_execpath)) return process.env.npm_execpath;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, 'npm');
    if (dir && fs.existsSync(candidate)) return fs.realpathSync(candidate);
  }
  return null;
}

// A directory holding only what installing and running the package needs,
// and an apt-get that only records that it was run.
function minimalBin(dir, npm) {
  fs.mkdirSync(dir);
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  fs.symlinkSync(npm, path.join(dir, 'npm'));
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
  fs.writeFileSync(path.join(dir, 'apt-get'), `#!/bin/sh\necho "$@" >> ${path.join(dir, 'apt-get.log')}\n`, { mode: 0o755 });
  return dir;
}

// Only PATH, HOME (for npm's cache and settings) and a proxy, if one is set.
function minimalEnv(bin) {
  const env = { PATH: bin, HOME: process.env.HOME ?? '/root' };
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(https?_proxy|no_proxy|npm_config_registry)$/i.test(key)) env[key] = value;
  }
  return env;
}

const CJS_ROUND_TRIP = `
const assert = require('node:assert/strict');
const fs = require('node:fs');
const bindelta = require('bindelta');
assert.deepEqual(Object.keys(bindelta), ${JSON.stringify(EXPORTS)});
const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
assert.deepEqual(loaded, [require.resolve('bindelta/package.json').replace('package.json', 'prebuilds/${platformDir}/bindelta.node')]);
const old = Buffer.alloc(100000, 'the old release ');
const next = Buffer.concat([old.subarray(0, 40000), Buffer.from('a change'), old.subarray(40000)]);
fs.writeFileSync('old.bin', old);
fs.writeFileSync('new.bin', next);
bindelta.diffSync('old.bin', 'new.bin', 'cjs.patch');
bindelta.patchSync('old.bin', 'cjs-rebuilt.bin', 'cjs.patch');
assert.ok(fs.readFileSync('cjs-rebuilt.bin').equals(next));
assert.equal(bindelta.verifyPatchSync('old.bin', 'new.bin', 'cjs.patch'), true);
`;

const ESM_ROUND_TRIP = `
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import bindelta, { diff, patch, verifyPatch, patchSync } from 'bindelta';
assert.equal(bindelta, createRequire(import.meta.url)('bindelta'));
assert.equal(diff, bindelta.diff);
await diff('old.bin', 'new.bin', 'esm.patch');
await patch('old.bin', 'esm-rebuilt.bin', 'esm.patch');
patchSync('old.bin', 'esm-rebuilt-sync.bin', 'esm.patch');
assert.ok(fs.readFileSync('esm-rebuilt.bin').equals(fs.readFileSync('new.bin')));
assert.ok(fs.readFileSync('esm-rebuilt-sync.bin').equals(fs.readFileSync('new.bin')));
assert.equal(await verifyPatch('old.bin', 'new.bin', 'esm.patch'), true);
`;


// The versioned glibc symbols a file asks for, read straight from objdump.
function glibcVersions(file) {
  const result = spawnSync('objdump', ['-T', file], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const versions = new Map();
  for (const [, version, symbol] of result.stdout.matchAll(/\bGLIBC_([0-9.]+)\)?\s+(\S+)$/gm)) {
    versions.set(version, [...(versions.get(version) ?? []), symbol]);
  }
  return versions;
}

function newerThan228(version) {
  const [major, minor = 0] = version.split('.').map(Number);
  return major > 2 || (major === 2 && minor > 28);
}

function canCrossBuildArm64() {
  return process.arch === 'x64' && ['aarch64-linux-gnu-g++', 'qemu-aarch64-static']
    .every((tool) => spawnSync(tool, ['--version'], { stdio: 'ignore' }).status === 0) &&
    fs.existsSync('/usr/lib/aarch64-linux-gnu/libxxhash.a');
}

const npm = npmCli();
const skip = process.platform !== 'linux' ? 'prebuilds are made for Linux only' : !npm && 'npm is not on PATH';

test('the packed tarball installs without a compiler and works', { skip }, async (t) => {
  const work = tempDir(t, 'bindelta-package-');
  const tree = path.join(work, 'tree');
  copyTree(tree);
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(tree, 'node_modules'));
  const pack = (env) => spawnSync(process.execPath, [npm, 'pack', '--json', '--pack-destination', work],
    { cwd: tree, encoding: 'utf8', env: { ...process.env, BINDELTA_PACK_WITHOUT_PREBUILDS: '', ...env } });

  await t.test('npm pack refuses to pack without the prebuilds, unless told to', () => {
    const refused = pack({});
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /refusing to pack without prebuilds\/linux-x64\/bindelta\.node, prebuilds\/linux-arm64\/bindelta\.node, prebuilds\/win32-x64\/bindelta\.node: make them with npm run prebuilds -- --arch x64 && npm run prebuilds -- --arch arm64 && npm run prebuilds -- --arch x64 --platform win32, or set BINDELTA_PACK_WITHOUT_PREBUILDS=1/);
    const allowed = pack({ BINDELTA_PACK_WITHOUT_PREBUILDS: '1' });
    assert.equal(allowed.status, 0, allowed.stderr);
    assert.match(allowed.stderr, /warning: packing without prebuilds\/linux-x64\/bindelta\.node, prebuilds\/linux-arm64\/bindelta\.node, prebuilds\/win32-x64\/bindelta\.node/);
    fs.rmSync(path.join(work, JSON.parse(allowed.stdout)[0].filename));
  });

  const arches = canCrossBuildArm64() ? ['x64', 'arm64'] : [process.arch];
  if (arches.length === 1) t.diagnostic('no arm64 cross compiler or qemu-user here: the tarball holds the host prebuild only');
  let tarball;
  await t.test('prebuild and pack', () => {
    for (const arch of arches) run(process.execPath, [path.join(tree, 'scripts', 'prebuild.js'), '--arch', arch], { cwd: tree });
    // The Windows prebuild is made and tested in CI's wine stage.
    const packed = pack({ BINDELTA_PACK_WITHOUT_PREBUILDS: '1' });
    assert.equal(packed.status, 0, packed.stderr);
    const [info] = JSON.parse(packed.stdout);
    tarball = path.join(work, info.filename);
    t.diagnostic(`${info.filename}: ${info.size} bytes packed, ${info.unpackedSize} unpacked, ${info.entryCount} files`);
    const files = info.files.map((file) => file.path).sort();
    for (const expected of ['index.js', 'index.mjs', 'index.d.ts', 'index.d.mts', 'bin/bindelta.js', 'LICENSE',
      ...arches.map((arch) => `prebuilds/linux-${arch}/bindelta.node`),
      'CMakeLists.txt', 'scripts/build.js', 'README.md', 'docs/api.md', 'package.json', 'src/addon/module.cpp']) {
      assert.ok(files.includes(expected), `the tarball holds ${expected}`);
    }
    assert.deepEqual(files.filter((file) => /^(test|bench|fuzz|build|cmake|\.ci|node_modules)\//.test(file) ||
      file.startsWith('scripts/') && file !== 'scripts/build.js' || file.includes('unchecked')), []);
  });

  await t.test('each prebuild needs glibc 2.28 at most, and no libstdc++', () => {
    for (const arch of arches) {
      const file = path.join(tree, 'prebuilds', `linux-${arch}`, 'bindelta.node');
      const versions = glibcVersions(file);
      t.diagnostic(`linux-${arch}: ${[...versions.keys()].map((version) => `GLIBC_${version}`).join(' ')}`);
      assert.ok(versions.size > 0, 'objdump shows versioned symbols');
      assert.deepEqual([...versions].filter(([version]) => newerThan228(version)), []);
      const dynamic = spawnSync('readelf', ['-d', file], { encoding: 'utf8' }).stdout;
      assert.doesNotMatch(dynamic, /libstdc\+\+/);
    }
  });

  const env = minimalEnv(minimalBin(path.join(work, 'bin'), npm));
  for (const tool of ['c++', 'g++', 'cc', 'cmake', 'make', 'pkg-config']) {
    assert.equal(spawnSync(tool, ['--version'], { env }).error?.code, 'ENOENT', `${tool} is hidden`);
  }
  const installs = [
    { name: 'npm install, no compiler on PATH', args: ['--foreground-scripts'], env },
    { name: 'npm install --ignore-scripts', args: ['--ignore-scripts'], env },
    { name: 'npm install, CXX naming a missing compiler', args: ['--foreground-scripts'],
      env: { ...process.env, CXX: path.join(work, 'no-such-compiler') } },
  ];
  for (const [index, install] of installs.entries()) {
    await t.test(`${install.name}: compiles nothing, and require, import and the command work`, () => {
      assert.ok(tarball, 'the tarball was packed');
      const app = path.join(work, `app${index}`);
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
      const { stderr } = run(path.join(env.PATH, 'npm'), ['install', '--no-audit', '--no-fund', '--prefer-offline',
        ...install.args, tarball], { cwd: app, env: install.env });
      if (!install.args.includes('--ignore-scripts')) {
        assert.match(stderr, /using the prebuilt addon prebuilds\/linux-x64\/bindelta\.node; nothing to compile/);
      }
      assert.equal(fs.existsSync(path.join(app, 'node_modules', 'bindelta', 'build')), false);
      const node = path.join(env.PATH, 'node');
      run(node, ['-e', CJS_ROUND_TRIP], { cwd: app, env });
      run(node, ['--input-type=module', '-e', ESM_ROUND_TRIP], { cwd: app, env });
      const bindelta = path.join(app, 'node_modules', '.bin', 'bindelta');
      run(bindelta, ['diff', 'old.bin', 'new.bin', 'cli.patch'], { cwd: app, env });
      run(bindelta, ['patch', 'old.bin', 'cli-rebuilt.bin', 'cli.patch'], { cwd: app, env });
      assert.match(run(bindelta, ['verify', 'old.bin', 'cli-rebuilt.bin', 'cli.patch'], { cwd: app, env }).stdout, /^verify: OK/);
    });
  }

  await t.test('with no prebuild that loads, the install step names the command and runs no apt-get', () => {
    const app = path.join(work, 'app0');
    const installed = path.join(app, 'node_modules', 'bindelta');
    assert.match(run(path.join(app, 'node_modules', '.bin', 'bindelta'), ['demo'], { cwd: app, env }).stdout, /Round trip OK/);
    fs.rmSync(path.join(installed, 'prebuilds', platformDir), { recursive: true });
    const rebuild = spawnSync(path.join(env.PATH, 'npm'), ['rebuild', 'bindelta', '--foreground-scripts'],
      { cwd: app, env, encoding: 'utf8' });
    assert.notEqual(rebuild.status, 0);
    const sudo = process.getuid() === 0 ? '' : 'sudo ';
    assert.match(rebuild.stderr, new RegExp(`bindelta: no prebuilt addon for ${platformDir}; building from source`));
    const needed = 'g++ make cmake pkg-config libxxhash-dev';
    assert.ok(rebuild.stderr.includes(`bindelta: cannot build the addon, missing ${needed.replaceAll(' ', ', ')}. ` +
      `On Debian or Ubuntu, run: ${sudo}apt-get install -y ${needed} && npm rebuild bindelta`),
    rebuild.stderr);
    assert.equal(fs.existsSync(path.join(env.PATH, 'apt-get.log')), false, 'apt-get was run');
    const loading = spawnSync(path.join(env.PATH, 'node'), ['-e', "require('bindelta')"], { cwd: app, env, encoding: 'utf8' });
    assert.match(loading.stderr, new RegExp(`bindelta: the native addon is not built: there is no prebuilt addon for ${platformDir} and there is no .*; run: npm rebuild bindelta`));
  });
});
