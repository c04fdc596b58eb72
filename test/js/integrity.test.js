'use strict';
// A patch knows the files it joins: its frame carries a content checksum and
// a trailer records the size and hash of the old and the new file, so a
// wrong old file or a damaged patch never writes a file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const {
  loadBindelta, tempDir, writeFiles, randomBytes, listDir, rawEntry, entry, zstdFrame, frameOfBlocks, zstdCompress,
  skipOnWindows, skipUnderWine, ZSTD_COMMAND, IN_PLACE,
} = require('./helpers');

const bindelta = loadBindelta();
const TRAILER_SIZE = 72;
const CHECKSUM_SIZE = 4;

function editedPair(dir, seed = 7) {
  const old = randomBytes(6000, seed);
  const next = Buffer.concat([old.subarray(0, 2000), Buffer.from('an inserted line'), old.subarray(2100)]);
  next[4000] ^= 0x20;
  const files = writeFiles(dir, { old, next, existing: 'previous' });
  files.patch = path.join(dir, 'patch');
  return { files, old, next };
}

function mismatchText(size, hash) {
  return `Old file does not match the patch: expected ${size} bytes with hash ${hash}`;
}

// Neither patch nor verify succeeds, and nothing appears or changes.
function expectNothingWritten(dir, files, message) {
  const before = listDir(dir);
  const check = (error) => error.code === 'GenericFailure' && (message === undefined || error.message === message);
  assert.throws(() => bindelta.patchSync(files.old, files.existing, files.patch), check);
  assert.throws(() => bindelta.patchSync(files.old, path.join(dir, 'fresh'), files.patch), check);
  assert.throws(() => bindelta.verifyPatchSync(files.old, files.next, files.patch), check);
  assert.deepEqual(listDir(dir), before);
  assert.equal(fs.readFileSync(files.existing, 'latin1'), 'previous');
}

test('a patch names its files and applies only to its old file', async (t) => {
  const dir = tempDir(t);
  const { files, old, next } = editedPair(dir);
  bindelta.diffSync(files.old, files.next, files.patch);
  const info = bindelta.readPatchInfoSync(files.patch);
  assert.deepEqual(Object.keys(info), ['size', 'format', 'compressed', 'checksum', 'oldSize', 'newSize', 'oldHash', 'newHash']);
  assert.equal(info.format, 1);
  assert.equal(info.size, fs.statSync(files.patch).size);
  assert.equal(info.compressed, true);
  assert.equal(info.checksum, true);
  assert.equal(info.oldSize, old.length);
  assert.equal(info.newSize, next.length);
  assert.match(info.oldHash, /^[0-9a-f]{32}$/);
  assert.notEqual(info.oldHash, info.newHash);
  assert.deepEqual(await bindelta.readPatchInfo(files.patch), info);

  await t.test('the right old file', () => {
    bindelta.patchSync(files.old, files.existing, files.patch);
    assert.ok(fs.readFileSync(files.existing).equals(next));
    assert.equal(bindelta.verifyPatchSync(files.old, files.next, files.patch), true);
    fs.writeFileSync(files.existing, 'previous');
  });

  const wrongOld = mismatchText(info.oldSize, info.oldHash);
  await t.test('another old file of the same size', () => {
    const other = Buffer.from(old);
    other[3000] ^= 1;
    fs.writeFileSync(files.old, other);
    expectNothingWritten(dir, files, wrongOld);
  });
  await t.test('another old file of another size', () => {
    fs.writeFileSync(files.old, old.subarray(1));
    expectNothingWritten(dir, files, wrongOld);
  });
  fs.writeFileSync(files.old, old);

  await t.test('a new file of another size is no match, without decoding', () => {
    // The data frame is damaged, so only a verdict made before decoding is false.
    const damaged = fs.readFileSync(files.patch);
    const patch = path.join(dir, 'damaged');
    damaged[Math.floor((damaged.length - TRAILER_SIZE) / 2)] ^= 0xff;
    fs.writeFileSync(patch, damaged);
    assert.equal(bindelta.verifyPatchSync(files.old, files.existing, patch), false);
    assert.throws(() => bindelta.verifyPatchSync(files.old, files.next, patch), { code: 'GenericFailure' });
    fs.rmSync(patch);
  });
});

test('the same in-place update twice changes the file once', { skip: skipUnderWine(IN_PLACE) }, async (t) => {
  const dir = tempDir(t);
  const { files, next } = editedPair(dir);
  bindelta.diffSync(files.old, files.next, files.patch);
  const info = bindelta.readPatchInfoSync(files.patch);
  bindelta.patchSync(files.old, files.old, files.patch);
  assert.throws(() => bindelta.patchSync(files.old, files.old, files.patch),
    { code: 'GenericFailure', message: mismatchText(info.oldSize, info.oldHash) });
  assert.ok(fs.readFileSync(files.old).equals(next));
});

test('concurrent in-place updates leave the new file', { skip: skipUnderWine(IN_PLACE) }, async (t) => {
  const dir = tempDir(t);
  const { files, next } = editedPair(dir);
  bindelta.diffSync(files.old, files.next, files.patch);
  const info = bindelta.readPatchInfoSync(files.patch);
  const outcomes = await Promise.allSettled(
    Array.from({ length: 10 }, () => bindelta.patch(files.old, files.old, files.patch)));
  for (const outcome of outcomes) {
    if (outcome.status === 'rejected') assert.equal(outcome.reason.message, mismatchText(info.oldSize, info.oldHash));
  }
  assert.ok(outcomes.some((outcome) => outcome.status === 'fulfilled'));
  assert.ok(fs.readFileSync(files.old).equals(next));
  assert.deepEqual(listDir(dir), ['existing', 'next', 'old', 'patch']);
});

// Every byte of a patch, frame header, data blocks, checksum and trailer:
// changed, the patch is refused with nothing written.
test('a single damaged byte anywhere is refused', (t) => {
  const dir = tempDir(t);
  const { files } = editedPair(dir, 11);
  bindelta.diffSync(files.old, files.next, files.patch);
  const whole = fs.readFileSync(files.patch);
  const trailerStart = whole.length - TRAILER_SIZE;
  const region = (at) => {
    if (at >= trailerStart) return 'Patch trailer is damaged';
    if (at >= trailerStart - CHECKSUM_SIZE) return "Restored data doesn't match checksum";
    return undefined;
  };
  for (let at = 0; at < whole.length; at++) {
    const damaged = Buffer.from(whole);
    damaged[at] ^= 0x5a;
    fs.writeFileSync(files.patch, damaged);
    expectNothingWritten(dir, files, region(at));
  }
});

// A trailer is sealed, not signed: a small patch may name a small new file
// and decode to a gibibyte. Every form stops as soon as the output would
// pass the size the trailer names, before a disk or memory fills: the
// child may write no file beyond 1 MiB (RLIMIT_FSIZE) and keeps a small
// peak RSS.
test('the output stops at the new size the trailer names', {
  skip: skipOnWindows('the child runs under bash\'s ulimit -f'),
}, (t) => {
  const dir = tempDir(t);
  const { files } = editedPair(dir);
  bindelta.diffSync(files.old, files.next, files.patch);
  const info = bindelta.readPatchInfoSync(files.patch);
  const trailer = fs.readFileSync(files.patch).subarray(-TRAILER_SIZE);
  const block = 128 << 10;
  const huge = 1 << 30;
  const runs = Array.from({ length: huge / block }, () => ({ rle: 0x78, size: block }));
  fs.writeFileSync(files.patch, Buffer.concat([frameOfBlocks([entry(0, huge, 0), ...runs]), trailer]));
  const before = listDir(dir);
  const script = `
    const fs = require('node:fs');
    const bindelta = require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta();
    const [old, next, existing, patch, fresh] = ${JSON.stringify([files.old, files.next, files.existing, files.patch,
    path.join(dir, 'fresh')])};
    const messageOf = async (call) => { try { await call(); return 'succeeded'; } catch (error) { return error.message; } };
    (async () => {
      const oldData = fs.readFileSync(old);
      const patchData = fs.readFileSync(patch);
      const messages = [
        await messageOf(() => bindelta.patchBufferSync(oldData, patchData)),
        await messageOf(() => bindelta.patchBuffer(oldData, patchData)),
        await messageOf(() => bindelta.patchSync(old, fresh, patch)),
        await messageOf(() => bindelta.patch(old, existing, patch)),
        await messageOf(() => bindelta.verifyPatchSync(old, next, patch)),
      ];
      console.log(JSON.stringify({ messages, maxRSS: process.resourceUsage().maxRSS }));
    })();
  `;
  const child = spawnSync('bash', ['-c', 'ulimit -f 1024 && exec "$0" -e "$1"', process.execPath, script]);
  assert.equal(child.signal, null, `the child was killed: ${child.stderr}`);
  const { messages, maxRSS } = JSON.parse(child.stdout.toString());
  const message = `New file does not match the patch: expected ${info.newSize} bytes with hash ${info.newHash}`;
  assert.deepEqual(messages, Array(5).fill(message));
  assert.ok(maxRSS < 200 * 1024, `peak RSS ${maxRSS} KiB`);
  assert.deepEqual(listDir(dir), before);
  assert.equal(fs.readFileSync(files.existing, 'latin1'), 'previous');
});

// The trailer is the last frame of a patch; a record anywhere else, or
// anything after it, would otherwise hide it and turn every check off.
test('a trailer anywhere but last is damage', { skip: skipOnWindows(ZSTD_COMMAND) }, (t) => {
  const dir = tempDir(t);
  const { files, old } = editedPair(dir);
  bindelta.diffSync(files.old, files.next, files.patch);
  const whole = fs.readFileSync(files.patch);
  const trailer = whole.subarray(-TRAILER_SIZE);
  const emptySkippable = Buffer.from([0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0]);
  const cases = [
    ['an empty skippable frame after it', Buffer.concat([whole, emptySkippable])],
    ['an empty zstd frame after it', Buffer.concat([whole, zstdCompress('')])],
    ['a second trailer after it', Buffer.concat([whole, trailer])],
    ['the data frame after it', Buffer.concat([trailer, whole.subarray(0, -TRAILER_SIZE)])],
  ];
  const damaged = { code: 'GenericFailure', message: 'Patch trailer is damaged' };
  for (const [name, patch] of cases) {
    fs.writeFileSync(files.patch, patch);
    expectNothingWritten(dir, files, damaged.message);
    assert.throws(() => bindelta.patchBufferSync(old, patch), damaged, name);
    assert.throws(() => bindelta.readPatchInfoSync(files.patch), damaged, name);
  }
});

// Skippable frames before the data frame are passed over by every reader,
// this one's queries included.
test('a patch that begins with a skippable frame reads as the patch it holds', (t) => {
  const dir = tempDir(t);
  const { files, next } = editedPair(dir);
  bindelta.diffSync(files.old, files.next, files.patch);
  const info = bindelta.readPatchInfoSync(files.patch);
  const skippable = Buffer.from([0x53, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4]);
  fs.writeFileSync(files.patch, Buffer.concat([skippable, fs.readFileSync(files.patch)]));
  assert.deepEqual(bindelta.readPatchInfoSync(files.patch), { ...info, size: info.size + skippable.length });
  bindelta.patchSync(files.old, files.existing, files.patch);
  assert.ok(fs.readFileSync(files.existing).equals(next));
});

test('integrity: false writes the plain format, which applies as before', { skip: skipOnWindows(ZSTD_COMMAND) }, (t) => {
  const dir = tempDir(t);
  const { files, next } = editedPair(dir);
  const plain = path.join(dir, 'plain');
  bindelta.diffSync(files.old, files.next, files.patch);
  bindelta.diffSync(files.old, files.next, plain, { integrity: false });
  const info = bindelta.readPatchInfoSync(plain);
  assert.deepEqual({ ...info, size: 0 },
    { size: 0, format: 1, compressed: true, checksum: false, oldSize: null, newSize: null, oldHash: null, newHash: null });
  // The same control stream in both; any zstd reader reads both.
  const stream = execFileSync('zstd', ['-q', '-d', '-c', plain]);
  assert.ok(execFileSync('zstd', ['-q', '-d', '-c', files.patch]).equals(stream));
  assert.equal(fs.statSync(files.patch).size, fs.statSync(plain).size + TRAILER_SIZE + CHECKSUM_SIZE);
  // Without a trailer nothing names the old file: this is the plain format's behaviour.
  bindelta.patchSync(files.old, files.existing, plain);
  assert.ok(fs.readFileSync(files.existing).equals(next));
});

// A plain patch stores incompressible new bytes as they are: its last bytes
// may begin as a trailer record does, or be a whole one where the new file
// ends with a patch that has a trailer. Neither is its trailer.
test('a plain patch whose last bytes look like a trailer or its start applies', (t) => {
  const recordHead = Buffer.concat([Buffer.from([0x5e, 0x2a, 0x4d, 0x18, 0x40, 0, 0, 0]), Buffer.from('BDTR')]);
  const inner = bindelta.diffBufferSync(randomBytes(6000, 5), randomBytes(6000, 6));
  const cases = [
    [recordHead, Buffer.concat([randomBytes(200, 3), recordHead, randomBytes(53, 4)])],
    [inner.subarray(inner.length - TRAILER_SIZE), Buffer.concat([randomBytes(200, 3), inner])],
  ];
  for (const [tail, next] of cases) {
    const dir = tempDir(t);
    const patch = bindelta.diffBufferSync(Buffer.alloc(0), next, { integrity: false, level: 1 });
    const start = patch.length - TRAILER_SIZE;
    assert.ok(patch.subarray(start, start + tail.length).equals(tail));
    const files = writeFiles(dir, { old: Buffer.alloc(0), patch });
    const out = path.join(dir, 'out');
    assert.ok(Buffer.from(bindelta.patchBufferSync(Buffer.alloc(0), patch)).equals(next));
    bindelta.patchSync(files.old, out, files.patch);
    assert.ok(fs.readFileSync(out).equals(next));
    assert.equal(bindelta.verifyPatchSync(files.old, out, files.patch), true);
    assert.equal(bindelta.readPatchInfoSync(files.patch).oldSize, null);
  }
});

test('options are checked and named in the error', async () => {
  const cases = [
    [5, 'The options must be an object'],
    [null, 'The options must be an object'],
    [[], 'The options must be an object'],
    [{ levle: 3 }, 'Unknown option `levle`'],
    [{ integrity: 'yes' }, 'The option `integrity` must be a boolean'],
    [{ level: 0 }, 'The option `level` must be an integer from 1 to 22'],
    [{ level: 23 }, 'The option `level` must be an integer from 1 to 22'],
    [{ level: 2.5 }, 'The option `level` must be an integer from 1 to 22'],
    [{ level: '3' }, 'The option `level` must be an integer from 1 to 22'],
    [{ threads: 0 }, 'The option `threads` must be an integer from 1 to 8'],
    [{ search: 'greedy' }, "The option `search` must be 'bsdiff' or 'compact'"],
    [{ search: 1 }, "The option `search` must be 'bsdiff' or 'compact'"],
  ];
  for (const [options, message] of cases) {
    const expected = { code: 'InvalidArg', message };
    assert.throws(() => bindelta.diffSync('a', 'b', 'c', options), expected);
    assert.throws(() => bindelta.diff('a', 'b', 'c', options), expected);
  }
  assert.throws(() => bindelta.patchSync('a', 'b', 'c', { level: 3 }), { code: 'InvalidArg' });
  assert.throws(() => bindelta.verifyPatch('a', 'b', 'c', 'fast'), { code: 'InvalidArg' });
});

// A patch whose trailer declares more than the output's file system holds
// (and no more than the 64 MiB reserved ahead) fails before the first
// write, and leaves nothing there.
test('a new file larger than the free space fails with ENOSPC before it is written', {
  skip: skipOnWindows('the small file system is a tmpfs that mount makes'),
}, (t) => {
  if (process.getuid() !== 0) return t.skip('mounting a small file system needs root');
  const dir = tempDir(t);
  // Not inside `dir`, which is removed before a later hook could unmount.
  const small = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'bindelta-small-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', small], { stdio: 'ignore' });
  } catch {
    fs.rmdirSync(small);
    return t.skip('this machine does not let tmpfs be mounted');
  }
  t.after(() => {
    execFileSync('umount', [small]);
    fs.rmdirSync(small);
  });
  const old = randomBytes(1 << 20, 3);
  const next = Buffer.concat([old, old, old]);
  const files = writeFiles(dir, { old, next });
  const patch = path.join(dir, 'patch');
  bindelta.diffSync(files.old, files.next, patch);
  assert.throws(() => bindelta.patchSync(files.old, path.join(small, 'new'), patch),
    { code: 'GenericFailure', message: 'No space left on device (os error 28)' });
  assert.deepEqual(listDir(small), []);
  assert.ok(Number(execFileSync('df', ['--output=used', '-B1', small]).toString().split('\n')[1]) < 64 << 10);
});

// The add range of an entry is checked against the old file before any of
// its bytes is read, so a small patch declaring gigabytes costs nothing.
test('a small patch declaring a 2^31-byte add range fails without allocating it', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: 'a short old file', existing: 'previous' });
  const stream = Buffer.concat([rawEntry(2n ** 31n, 0n, 0n), Buffer.alloc(64 << 10)]);
  fs.writeFileSync(path.join(dir, 'patch'), zstdFrame(stream));
  files.patch = path.join(dir, 'patch');
  const script = `
    const bindelta = require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta();
    let message;
    try { bindelta.patchSync(${JSON.stringify(files.old)}, ${JSON.stringify(files.existing)}, ${JSON.stringify(files.patch)}); }
    catch (error) { message = error.message; }
    console.log(JSON.stringify({ message, maxRSS: process.resourceUsage().maxRSS }));
  `;
  const { message, maxRSS } = JSON.parse(execFileSync(process.execPath, ['-e', script]).toString());
  assert.equal(message, 'unexpected end of file');
  assert.ok(maxRSS < 200 * 1024, `peak RSS ${maxRSS} KiB`);
  assert.equal(fs.readFileSync(files.existing, 'latin1'), 'previous');
});
