'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, zstdFrame, WORKED, skipUnderWine, IN_PLACE } = require('./helpers');

const bindelta = loadBindelta();

const alphabet = WORKED.old;
const workedPatch = zstdFrame(WORKED.stream);

function expectFailure(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.message, message);
    assert.equal(error.code, 'GenericFailure');
    return true;
  });
}

test('applies a patch and leaves only the new file behind', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: alphabet, patch: workedPatch });
  const out = path.join(dir, 'new');
  assert.equal(bindelta.patchSync(files.old, out, files.patch), undefined);
  assert.equal(fs.readFileSync(out, 'latin1'), 'XXabcdefghijklmnop');
  assert.deepEqual(listDir(dir), ['new', 'old', 'patch']);
});

test('an empty control stream gives an empty new file', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: alphabet, patch: zstdFrame('') });
  const out = path.join(dir, 'new');
  bindelta.patchSync(files.old, out, files.patch);
  assert.equal(fs.readFileSync(out).length, 0);
});

test('replaces an existing new file only on success', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: alphabet, patch: workedPatch, bad: 'not a patch', new: 'previous' });
  expectFailure(() => bindelta.patchSync(files.old, files.new, files.bad), 'Unknown frame descriptor');
  assert.equal(fs.readFileSync(files.new, 'latin1'), 'previous');
  bindelta.patchSync(files.old, files.new, files.patch);
  assert.equal(fs.readFileSync(files.new, 'latin1'), 'XXabcdefghijklmnop');
  assert.deepEqual(listDir(dir), ['bad', 'new', 'old', 'patch']);
});

test('the new path may name the old file or the patch file', { skip: skipUnderWine(IN_PLACE) }, (t) => {
  for (const target of ['old', 'patch']) {
    const dir = tempDir(t);
    const files = writeFiles(dir, { old: alphabet, patch: workedPatch });
    bindelta.patchSync(files.old, files[target], files.patch);
    assert.equal(fs.readFileSync(files[target], 'latin1'), 'XXabcdefghijklmnop', target);
    assert.deepEqual(listDir(dir), ['old', 'patch'], target);
  }
});

test('failures before the patch is read name the path as passed', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: alphabet, patch: workedPatch });
  const missing = path.join(dir, 'missing');
  const relativeMissing = path.relative(process.cwd(), missing);
  const out = path.join(dir, 'new');
  const cases = [
    [missing, files.patch, `Old file not found: ${missing}`],
    [relativeMissing, files.patch, `Old file not found: ${relativeMissing}`],
    [missing, `${missing}2`, `Old file not found: ${missing}`],
    [files.old, relativeMissing, `Patch file not found: ${relativeMissing}`],
  ];
  for (const [oldPath, patchPath, message] of cases) {
    expectFailure(() => bindelta.patchSync(oldPath, out, patchPath), message);
  }
  assert.deepEqual(listDir(dir), ['old', 'patch']);
});

test('file system failures carry the system text', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: alphabet, patch: workedPatch });
  fs.mkdirSync(path.join(dir, 'folder'));
  const out = path.join(dir, 'new');
  expectFailure(() => bindelta.patchSync(files.old, out, path.join(dir, 'folder')),
    'Is a directory (os error 21)');
  expectFailure(() => bindelta.patchSync(files.old, path.join(dir, 'absent', 'new'), files.patch),
    'No such file or directory (os error 2)');
  expectFailure(() => bindelta.patchSync(files.old, '', files.patch), 'Invalid file path');
  assert.deepEqual(listDir(dir), ['folder', 'old', 'patch']);
  assert.deepEqual(listDir(path.join(dir, 'folder')), []);
});

// Round trips through diffSync, patchSync and verifyPatchSync.

function diffOrSkip(t, oldPath, newPath, patchPath) {
  try {
    bindelta.diffSync(oldPath, newPath, patchPath);
    return true;
  } catch (error) {
    if (error.message !== 'not implemented') throw error;
    t.skip('diffSync is not implemented yet');
    return false;
  }
}

function roundTrip(t, dir, oldPath, newPath) {
  const patchPath = path.join(dir, 'patch');
  const outPath = path.join(dir, 'out');
  if (!diffOrSkip(t, oldPath, newPath, patchPath)) return;
  bindelta.patchSync(oldPath, outPath, patchPath);
  assert.ok(fs.readFileSync(outPath).equals(fs.readFileSync(newPath)), 'patched file differs');
  assert.equal(bindelta.verifyPatchSync(oldPath, newPath, patchPath), true);
}

function withEdits(bytes, count, seed) {
  const edited = Buffer.from(bytes);
  const noise = randomBytes(count * 2, seed);
  for (let i = 0; i < count; i++) {
    edited[(noise[2 * i] * 256 + noise[2 * i + 1]) * 7919 % edited.length] ^= 0x5a;
  }
  return edited;
}

const base = randomBytes(100000, 7);
const roundTripPairs = [
  ['empty to empty', '', ''],
  ['empty to non-empty', '', 'brand new content'],
  ['non-empty to empty', 'old content', ''],
  ['non-empty to non-empty', 'the old text, mostly kept', 'the new text, mostly kept!'],
  ['identical files', base, base],
  ['the worked example', alphabet, `XX${alphabet}`],
  ['three letters against themselves', 'abc', 'abc'],
  ['a run against itself', 'aaaa', 'aaaa'],
  ['random data with scattered edits', base, withEdits(base, 60, 11)],
  ['an inserted block', base, Buffer.concat([base.subarray(0, 40000), randomBytes(3000, 8), base.subarray(40000)])],
  ['a deleted block', base, Buffer.concat([base.subarray(0, 30000), base.subarray(45000)])],
  ['moved blocks', base, Buffer.concat([base.subarray(60000), base.subarray(20000, 60000), base.subarray(0, 20000)])],
  ['unrelated data', randomBytes(5000, 9), randomBytes(7000, 10)],
];

for (const [name, oldContent, newContent] of roundTripPairs) {
  test(`round trip: ${name}`, (t) => {
    const dir = tempDir(t);
    const files = writeFiles(dir, { old: oldContent, new: newContent });
    roundTrip(t, dir, files.old, files.new);
  });
}

// Two consecutive releases of a native binary of a few MB, fetched once with
// `npm pack` and kept in the temporary directory for later runs.
function similarBinaries() {
  const cache = path.join(os.tmpdir(), 'bindelta-fixture-cache', 'rollup-linux-x64-gnu');
  const versions = ['4.9.5', '4.9.6'];
  const binaries = versions.map((version) => path.join(cache, version, 'package', 'rollup.linux-x64-gnu.node'));
  if (binaries.every((file) => fs.existsSync(file))) return binaries;
  fs.mkdirSync(cache, { recursive: true });
  for (const version of versions) {
    const packed = spawnSync('npm', ['pack', `@rollup/rollup-linux-x64-gnu@${version}`, '--fetch-retries=0',
      '--silent'], { cwd: cache, encoding: 'utf8', timeout: 120000 });
    if (packed.status !== 0) return null;
    fs.mkdirSync(path.join(cache, version), { recursive: true });
    const unpacked = spawnSync('tar', ['-xzf', packed.stdout.trim(), '-C', version], { cwd: cache });
    if (unpacked.status !== 0) return null;
  }
  return binaries.every((file) => fs.existsSync(file)) ? binaries : null;
}

test('round trip: two releases of a real binary', (t) => {
  const binaries = similarBinaries();
  if (!binaries) {
    t.skip('the binaries could not be fetched with npm pack');
    return;
  }
  roundTrip(t, tempDir(t), ...binaries);
});
