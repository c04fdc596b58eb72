'use strict';
// What only Windows has: the addon in a host executable of another name,
// the command with Windows paths (drive letters, backslashes, non-ASCII
// names), the NUL device as an output and the read-only attribute of a
// replaced file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, onWindows } = require('./helpers');

const skip = !onWindows && 'Windows only';
const cli = path.resolve(__dirname, '..', '..', 'bin', 'bindelta.js');

function loadedAddon() {
  loadBindelta();
  return Object.keys(require.cache).find((file) => file.endsWith('.node'));
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}${result.stderr}`);
  return result;
}

function releases(dir) {
  const old = randomBytes(300_000, 11);
  const next = Buffer.concat([old.subarray(0, 100_000), Buffer.from('release 2'), old.subarray(100_000)]);
  return { files: writeFiles(dir, { 'old.bin': old, 'new.bin': next }), next };
}

test('the addon loads into a host executable that is not named node.exe', { skip }, (t) => {
  const dir = tempDir(t);
  const host = path.join(dir, 'updater-host.exe');
  fs.copyFileSync(process.execPath, host);
  const { files, next } = releases(dir);
  const script = `const b = require(process.argv[1]);
    b.diffSync(process.argv[2], process.argv[3], process.argv[4]);
    b.patchSync(process.argv[2], process.argv[5], process.argv[4]);
    console.log(b.verifyPatchSync(process.argv[2], process.argv[3], process.argv[4]), process.execPath);`;
  const out = path.join(dir, 'rebuilt.bin');
  const { stdout } = run(host, ['-e', script, loadedAddon(), files['old.bin'], files['new.bin'], path.join(dir, 'p'), out]);
  assert.equal(stdout.trim(), `true ${host}`);
  assert.ok(fs.readFileSync(out).equals(next));
});

test('the command takes Windows paths', { skip }, async (t) => {
  const dir = tempDir(t);
  const named = path.join(dir, 'ñø é😀 ü');
  fs.mkdirSync(named);
  const { files, next } = releases(named);
  // path.join gives an absolute path with a drive letter and backslashes.
  assert.match(files['old.bin'], /^[A-Za-z]:\\/);
  const cases = [
    { name: 'drive letters and backslashes', cwd: dir, old: files['old.bin'], patch: path.join(named, 'a.patch'),
      out: path.join(named, 'a.bin') },
    { name: 'forward slashes', cwd: dir, old: files['old.bin'].replaceAll('\\', '/'),
      patch: path.join(named, 'b.patch').replaceAll('\\', '/'), out: path.join(named, 'b.bin').replaceAll('\\', '/') },
    { name: 'relative, with backslashes', cwd: dir, old: `${path.basename(named)}\\old.bin`,
      patch: `.\\${path.basename(named)}\\c.patch`, out: `${path.basename(named)}\\c.bin` },
    { name: 'a drive-relative path', cwd: named, old: `${named.slice(0, 2)}old.bin`, patch: 'd.patch',
      out: `${named.slice(0, 2)}d.bin` },
  ];
  for (const { name, cwd, old, patch, out } of cases) {
    await t.test(name, () => {
      const newFile = path.join(named, 'new.bin');
      run(process.execPath, [cli, 'diff', old, newFile, patch], { cwd });
      run(process.execPath, [cli, 'patch', old, out, patch], { cwd });
      assert.match(run(process.execPath, [cli, 'verify', old, out, patch], { cwd }).stdout, /^verify: OK/);
      assert.ok(fs.readFileSync(path.resolve(cwd, out)).equals(next));
    });
  }
  assert.deepEqual(listDir(named).filter((file) => file.startsWith('.bsdiff_')), []);
});

test('NUL is written as a device, never replaced', { skip }, (t) => {
  const dir = tempDir(t);
  const { files } = releases(dir);
  const bindelta = loadBindelta();
  bindelta.diffSync(files['old.bin'], files['new.bin'], 'NUL');
  assert.deepEqual(listDir(dir), ['new.bin', 'old.bin']);
});

test('a replaced file keeps its read-only attribute; a new file takes the old file\'s', { skip }, (t) => {
  const dir = tempDir(t);
  const { files, next } = releases(dir);
  const bindelta = loadBindelta();
  const patch = path.join(dir, 'patch');
  bindelta.diffSync(files['old.bin'], files['new.bin'], patch);
  const existing = path.join(dir, 'existing.bin');
  fs.writeFileSync(existing, 'an older build');
  fs.chmodSync(existing, 0o444);
  bindelta.patchSync(files['old.bin'], existing, patch);
  assert.ok(fs.readFileSync(existing).equals(next));
  assert.equal(fs.statSync(existing).mode & 0o222, 0, 'still read-only');
  fs.chmodSync(files['old.bin'], 0o444);
  const fresh = path.join(dir, 'fresh.bin');
  bindelta.patchSync(files['old.bin'], fresh, patch);
  assert.equal(fs.statSync(fresh).mode & 0o222, 0, 'read-only as the old file');
  for (const file of [existing, fresh, files['old.bin']]) fs.chmodSync(file, 0o666);
  assert.deepEqual(listDir(dir), ['existing.bin', 'fresh.bin', 'new.bin', 'old.bin', 'patch']);
});

test('a temporary file left by an ended writer is removed by the next write; a held one stays', { skip }, (t) => {
  const dir = tempDir(t);
  const { files } = releases(dir);
  const patch = path.join(dir, 'app.patch');
  const held = path.join(dir, '.bsdiff_app.patch.00000000000000aa');
  const left = path.join(dir, '.bsdiff_app.patch.00000000000000bb');
  const leftReadOnly = path.join(dir, '.bsdiff_other.bin.00000000000000cc');
  const otherShape = path.join(dir, '.bsdiff_app.patch.notatemporary');
  for (const file of [held, left, leftReadOnly, otherShape]) fs.writeFileSync(file, 'partial');
  fs.chmodSync(leftReadOnly, 0o444);
  const descriptor = fs.openSync(held, 'r+');
  try {
    loadBindelta().diffSync(files['old.bin'], files['new.bin'], patch);
  } finally {
    fs.closeSync(descriptor);
  }
  assert.deepEqual(listDir(dir).filter((name) => name.startsWith('.bsdiff_')),
    ['.bsdiff_app.patch.00000000000000aa', '.bsdiff_app.patch.notatemporary']);
});

