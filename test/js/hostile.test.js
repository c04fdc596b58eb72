'use strict';
// Patches built to hurt, through patchSync and verifyPatchSync: the
// catalogue of hostile control streams and damaged frames. Each fails
// with its exact text, the same for both, and leaves the directory exactly
// as it was: nothing at the new path, no temporary file, an existing new
// file untouched.
const test = require('node:test');

const TRAILER_SIZE = 72;
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  loadBindelta, tempDir, writeFiles, randomBytes, listDir, entry, zstdFrame, zstdCompress, zstdDecompress,
  HOSTILE_OLD, hostileStreams, onWindows, ZSTD_COMMAND,
} = require('./helpers');

// Every case here is made, or its patch read, with the zstd command; the
// engine that meets them is the same on every platform.
if (onWindows) {
  test('hostile patches', { skip: ZSTD_COMMAND }, () => {});
  return;
}

const bindelta = loadBindelta();

const x = entry(0, 1, 0, 'x');
const wrongChecksum = zstdCompress(x, '--check');
wrongChecksum[wrongChecksum.length - 1] ^= 0x01;

// Every hostile control stream of the catalogue, compressed, and files
// whose frames are at fault.
const HOSTILE = [
  ...hostileStreams.map(([name, stream, message]) => [name, zstdCompress(stream), message]),
  ['an empty file', Buffer.alloc(0), 'incomplete frame'],
  ['a text file', Buffer.from('This is plain text, not a patch.\n'), 'Unknown frame descriptor'],
  ['a window beyond the decoder limit', zstdFrame(x, 28), 'Frame requires too much memory for decoding'],
  ['a wrong content checksum', wrongChecksum, "Restored data doesn't match checksum"],
  ['trailing garbage after a valid frame', Buffer.concat([zstdCompress(x), Buffer.from('garbage')]),
    'Unknown frame descriptor'],
  ['the start of a second frame only', Buffer.concat([zstdCompress(x), Buffer.from([0x28, 0xb5, 0x2f, 0xfd])]),
    'incomplete frame'],
];

// Runs patchSync twice (to a fresh path and onto an existing file) and
// verifyPatchSync; all three must fail with `message` and change nothing.
function expectRefused(dir, files, message) {
  const before = listDir(dir);
  const check = (error) => error.code === 'GenericFailure' && error.message === message;
  assert.throws(() => bindelta.patchSync(files.old, path.join(dir, 'new'), files.patch), check);
  assert.throws(() => bindelta.patchSync(files.old, files.existing, files.patch), check);
  assert.throws(() => bindelta.verifyPatchSync(files.old, files.existing, files.patch), check);
  assert.deepEqual(listDir(dir), before);
  assert.equal(fs.readFileSync(files.existing, 'latin1'), 'previous');
}

for (const [name, patch, message] of HOSTILE) {
  test(`hostile patch ${name} fails with "${message}" and writes nothing`, (t) => {
    const dir = tempDir(t);
    expectRefused(dir, writeFiles(dir, { old: HOSTILE_OLD, patch, existing: 'previous' }), message);
  });
}

test('frames the decoder accepts at its limits apply', (t) => {
  const dir = tempDir(t);
  const cases = [
    ['a window of exactly the limit', zstdFrame(x, 27)],
    ['a right content checksum', zstdCompress(x, '--check')],
  ];
  for (const [name, patch] of cases) {
    const files = writeFiles(dir, { old: HOSTILE_OLD, patch, expected: 'x' });
    bindelta.patchSync(files.old, path.join(dir, 'new'), files.patch);
    assert.equal(fs.readFileSync(path.join(dir, 'new'), 'latin1'), 'x', name);
    assert.equal(bindelta.verifyPatchSync(files.old, files.expected, files.patch), true, name);
  }
});

// A real patch of a few hundred bytes.
function realPatch(dir) {
  const old = randomBytes(3000, 21);
  const next = Buffer.concat([old.subarray(0, 1000), Buffer.from('an insertion'), old.subarray(1200)]);
  next[2500] ^= 0x40;
  const files = writeFiles(dir, { old, next, existing: 'previous' });
  files.patch = path.join(dir, 'patch');
  bindelta.diffSync(files.old, files.next, files.patch);
  return files;
}

// Cut just before its trailer, a patch is a whole patch of the plain format
// and still applies; every other cut is an incomplete frame.
test('a real patch cut at every length is an incomplete frame', (t) => {
  const dir = tempDir(t);
  const files = realPatch(dir);
  const whole = fs.readFileSync(files.patch);
  const withoutTrailer = whole.length - TRAILER_SIZE;
  for (let length = 0; length < whole.length; length++) {
    fs.writeFileSync(files.patch, whole.subarray(0, length));
    if (length === withoutTrailer) {
      assert.equal(bindelta.verifyPatchSync(files.old, files.next, files.patch), true);
      continue;
    }
    expectRefused(dir, files, 'incomplete frame');
  }
});

test('a real control stream cut inside every field is an unexpected end', (t) => {
  const dir = tempDir(t);
  const files = realPatch(dir);
  const stream = zstdDecompress(fs.readFileSync(files.patch));
  const boundaries = new Set([0]);
  for (let at = 0; at < stream.length;) {
    at += 24 + Number(stream.readBigUInt64LE(at) + stream.readBigUInt64LE(at + 8));
    boundaries.add(at);
  }
  assert.ok(boundaries.size > 2, 'the patch should have several entries');
  // Every cut inside the control blocks, and a spread of cuts inside the
  // data, which is long.
  const cuts = [];
  for (let at = 1; at < stream.length; at++) {
    const inBlock = [...boundaries].some((b) => at > b && at < b + 24);
    if (!boundaries.has(at) && (inBlock || at % 97 === 0)) cuts.push(at);
  }
  for (const length of cuts) {
    fs.writeFileSync(files.patch, zstdCompress(stream.subarray(0, length)));
    expectRefused(dir, files, 'unexpected end of file');
  }
});

// A flipped byte either breaks the patch, which then writes nothing, or
// gives some complete file, and verification agrees with what it gives.
test('every single-byte flip of a real patch fails cleanly or applies consistently', (t) => {
  const dir = tempDir(t);
  const files = realPatch(dir);
  const whole = fs.readFileSync(files.patch);
  const out = path.join(dir, 'out');
  for (let at = 0; at < whole.length; at++) {
    const flipped = Buffer.from(whole);
    flipped[at] ^= 0x20;
    fs.writeFileSync(files.patch, flipped);
    let written = null;
    try {
      bindelta.patchSync(files.old, out, files.patch);
      written = fs.readFileSync(out);
      fs.rmSync(out);
    } catch (error) {
      assert.equal(error.code, 'GenericFailure');
      assert.equal(fs.existsSync(out), false, `byte ${at}`);
    }
    let verdict;
    try {
      verdict = bindelta.verifyPatchSync(files.old, files.next, files.patch);
    } catch (error) {
      assert.equal(written, null, `byte ${at}: verification failed where patching worked`);
      continue;
    }
    assert.notEqual(written, null, `byte ${at}: verification worked where patching failed`);
    assert.equal(verdict, written.equals(fs.readFileSync(files.next)), `byte ${at}`);
  }
  assert.deepEqual(listDir(dir), ['existing', 'next', 'old', 'patch']);
});
