'use strict';
// The published package, end to end: a copy of the tree gets a prebuilt
// addon (scripts/prebuild.js), is packed with `npm pack`, and the tarball is
// installed into a fresh project by an npm that sees no compiler, no cmake
// and no build tools on PATH (only node, npm and sh). The installed package
// must then work through require, import and its command.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const platformDir = `${process.platform}-${process.arch}`;
const EXPORTS = ['diffSync', 'patchSync', 'verifyPatchSync', 'getPatchInfoSync', 'getFileSizeSync',
  'checkFileAccessSync', 'getCompressionRatioSync', 'diff', 'patch', 'verifyPatch',
  'DiffTask', 'PatchTask', 'VerifyPatchTask', 'readPatchInfoSync', 'readPatchInfo',
  'diffBufferSync', 'diffBuffer', 'patchBufferSync', 'patchBuffer'];

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.error, undefined);
  const output = `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`;
  assert.equal(result.status, 0, output);
  return result.stdout;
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

// A directory holding only what installing and running the package needs.
function minimalBin(dir, npm) {
  fs.mkdirSync(dir);
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  fs.symlinkSync(npm, path.join(dir, 'npm'));
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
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

const npm = npmCli();
const skip = process.platform !== 'linux' ? 'prebuilds are made for Linux only' : !npm && 'npm is not on PATH';

test('the packed tarball installs without a compiler and works', { skip }, async (t) => {
  const work = tempDir(t, 'bindelta-package-');
  const tree = path.join(work, 'tree');
  copyTree(tree);
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(tree, 'node_modules'));

  let tarball;
  await t.test('prebuild and pack', () => {
    run(process.execPath, [path.join(tree, 'scripts', 'prebuild.js')], { cwd: tree });
    const [packed] = JSON.parse(run(process.execPath, [npm, 'pack', '--json', '--pack-destination', work],
      { cwd: tree }));
    tarball = path.join(work, packed.filename);
    const files = packed.files.map((file) => file.path).sort();
    for (const expected of ['index.js', 'index.mjs', 'index.d.ts', 'bin/bindelta.js', `prebuilds/${platformDir}/bindelta.node`,
      'CMakeLists.txt', 'scripts/build.js', 'README.md', 'package.json', 'src/addon/module.cpp']) {
      assert.ok(files.includes(expected), `the tarball holds ${expected}`);
    }
    assert.deepEqual(files.filter((file) => /^(test|bench|fuzz|build|\.ci|node_modules)\//.test(file) ||
      file.startsWith('scripts/') && file !== 'scripts/build.js'), []);
  });

  const app = path.join(work, 'app');
  const env = minimalEnv(minimalBin(path.join(work, 'bin'), npm));
  await t.test('npm install compiles nothing', () => {
    assert.ok(tarball, 'the tarball was packed');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    for (const tool of ['c++', 'g++', 'cc', 'cmake', 'make', 'pkg-config']) {
      assert.equal(spawnSync(tool, ['--version'], { env }).error?.code, 'ENOENT', `${tool} is hidden`);
    }
    run(path.join(env.PATH, 'npm'), ['install', '--no-audit', '--no-fund', '--prefer-offline', tarball],
      { cwd: app, env });
    assert.equal(fs.existsSync(path.join(app, 'node_modules', 'bindelta', 'build')), false);
  });

  await t.test('require, import and the command round trip', () => {
    const node = path.join(env.PATH, 'node');
    run(node, ['-e', CJS_ROUND_TRIP], { cwd: app, env });
    run(node, ['--input-type=module', '-e', ESM_ROUND_TRIP], { cwd: app, env });
    const bindelta = path.join(app, 'node_modules', '.bin', 'bindelta');
    run(bindelta, ['diff', 'old.bin', 'new.bin', 'cli.patch'], { cwd: app, env });
    run(bindelta, ['patch', 'old.bin', 'cli-rebuilt.bin', 'cli.patch'], { cwd: app, env });
    assert.match(run(bindelta, ['verify', 'old.bin', 'cli-rebuilt.bin', 'cli.patch'], { cwd: app, env }), /^verify: OK/);
    assert.match(run(bindelta, ['demo'], { cwd: app, env }), /Round trip OK/);
  });
});
