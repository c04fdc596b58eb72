'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  loadBindelta, tempDir, writeFiles, randomBytes, listDir, entry, WORKED, zstdDecompress, skipOnWindows, skipUnderWine, ZSTD_COMMAND,
  IN_PLACE,
} = require('./helpers');

const needsZstd = { skip: skipOnWindows(ZSTD_COMMAND) };

const bindelta = loadBindelta();

const ZSTD_MAGIC = Buffer.from([0x28, 0xb5, 0x2f, 0xfd]);

// The control stream inside a patch file.
function controlStream(patchPath) {
  return zstdDecompress(fs.readFileSync(patchPath));
}

function expectFailure(call, message) {
  assert.throws(call, (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, message);
    assert.equal(error.code, 'GenericFailure');
    return true;
  });
}

test('the patch is one zstd frame holding the control stream', needsZstd, async (t) => {
  const dir = tempDir(t);
  const cases = [
    {
      name: 'letters with two bytes prepended',
      // A pure insertion, then the letters as sixteen zero differences.
      old: WORKED.old,
      new: WORKED.new,
      stream: WORKED.stream,
    },
    { name: 'both empty', old: '', new: '', stream: Buffer.alloc(0) },
    { name: 'empty old', old: '', new: 'hello', stream: entry(0, 5, 0, 'hello') },
    { name: 'empty new', old: 'abc', new: '', stream: Buffer.alloc(0) },
  ];
  for (const [index, c] of cases.entries()) {
    const files = writeFiles(dir, { [`old${index}`]: c.old, [`new${index}`]: c.new });
    const patch = path.join(dir, `patch${index}`);
    bindelta.diffSync(files[`old${index}`], files[`new${index}`], patch);
    const bytes = fs.readFileSync(patch);
    assert.deepEqual(bytes.subarray(0, 4), ZSTD_MAGIC, c.name);
    assert.deepEqual(controlStream(patch), c.stream, c.name);
  }
});

test('diff gives the same patch as diffSync and resolves to undefined', async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(50000, 3);
  const changed = Buffer.concat([old.subarray(0, 20000), randomBytes(300, 4), old.subarray(20000)]);
  const files = writeFiles(dir, { old, new: changed });
  const syncPatch = path.join(dir, 'sync.patch');
  const asyncPatch = path.join(dir, 'async.patch');
  assert.equal(bindelta.diffSync(files.old, files.new, syncPatch), undefined);
  assert.equal(await bindelta.diff(files.old, files.new, asyncPatch), undefined);
  assert.deepEqual(fs.readFileSync(asyncPatch), fs.readFileSync(syncPatch));
  await assert.rejects(bindelta.diff(path.join(dir, 'missing'), files.new, asyncPatch),
    { message: `Old file not found: ${path.join(dir, 'missing')}`, code: 'GenericFailure' });
});

test('failures are reported in the order of the steps', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: WORKED.old, new: WORKED.new });
  const missing = path.join(dir, 'missing');
  const subdir = path.join(dir, 'subdir');
  fs.mkdirSync(subdir);
  const cases = [
    // Missing old before missing new before any problem with the patch path.
    [[missing, path.join(dir, 'missing-too'), '/'], `Old file not found: ${missing}`],
    [[files.old, missing, '/'], `New file not found: ${missing}`],
    // A directory passes the existence check and fails when it is mapped,
    // still before the patch path is looked at.
    [[subdir, files.new, '/'], 'No such device (os error 19)'],
    [[files.old, subdir, '/'], 'No such device (os error 19)'],
    [[files.old, files.new, '/'], 'Invalid file path'],
    [[files.old, files.new, 'dir/..'], 'Invalid file path'],
    [[files.old, files.new, path.join(dir, 'no-such-dir', 'out.patch')], 'No such file or directory (os error 2)'],
    // The temporary file is written beside the directory, whose rename fails.
    [[files.old, files.new, subdir], 'Is a directory (os error 21)'],
  ];
  for (const [args, message] of cases) {
    expectFailure(() => bindelta.diffSync(...args), message);
    assert.deepEqual(listDir(dir), ['new', 'old', 'subdir'], `leftover after ${message}`);
  }
  assert.deepEqual(listDir(subdir), []);
});

test('an existing patch file is replaced only by a successful diff', needsZstd, (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: WORKED.old, new: WORKED.new, 'out.patch': 'previous content' });
  const patch = files['out.patch'];
  expectFailure(() => bindelta.diffSync(files.old, path.join(dir, 'missing'), patch),
    `New file not found: ${path.join(dir, 'missing')}`);
  expectFailure(() => bindelta.diffSync(dir, files.new, patch), 'No such device (os error 19)');
  assert.equal(fs.readFileSync(patch, 'utf8'), 'previous content');

  bindelta.diffSync(files.old, files.new, patch);
  assert.deepEqual(controlStream(patch), WORKED.stream);
  assert.deepEqual(listDir(dir), ['new', 'old', 'out.patch']);
});

test('an input may also be the patch path', { skip: skipUnderWine(IN_PLACE) }, (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: WORKED.old, new: WORKED.new });
  bindelta.diffSync(files.old, files.new, files.old);
  assert.deepEqual(controlStream(files.old), WORKED.stream);
  assert.deepEqual(listDir(dir), ['new', 'old']);
});

// The level changes the compression only: the control stream is the same,
// and at every level, 22 included, readers with default window limits (the
// zstd tool, our own reader) take the patch.
test('every level writes the same control stream, readable with default limits', needsZstd, async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(3 << 20, 5);
  const next = Buffer.from(old);
  for (let i = 1000; i < next.length; i += 65536) next[i] ^= 0x5a;
  const files = writeFiles(dir, { old, new: Buffer.concat([next.subarray(4096), next.subarray(0, 4096)]) });
  let stream = null;
  for (const level of [1, 3, 19, 22]) {
    const patch = path.join(dir, `patch${level}`);
    bindelta.diffSync(files.old, files.new, patch, { level });
    const decoded = zstdDecompress(fs.readFileSync(patch));
    stream ??= decoded;
    assert.ok(decoded.equals(stream), `level ${level}`);
    const out = path.join(dir, `out${level}`);
    bindelta.patchSync(files.old, out, patch);
    assert.ok(fs.readFileSync(out).equals(fs.readFileSync(files.new)), `level ${level}`);
  }
});
