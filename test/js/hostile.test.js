'use strict';
// Patches built to hurt, through patchSync and verifyPatchSync: each fails
// with its exact text, the same for both, and leaves the directory exactly
// as it was: nothing at the new path, no temporary file, an existing new
// file untouched.
const test = require('node:test');

const TRAILER_SIZE = 72;
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir } = require('./helpers');

const bindelta = loadBindelta();

const SIGN = 1n << 63n;
const MAX_U64 = (1n << 64n) - 1n;
const MAX_I64 = SIGN - 1n;

// A control block of three raw 64-bit words, then its data bytes.
function block(add, copy, seekWord, data = Buffer.alloc(0)) {
  const words = Buffer.alloc(24);
  [add, copy, seekWord].forEach((value, index) => words.writeBigUInt64LE(BigInt(value), index * 8));
  return Buffer.concat([words, Buffer.from(data)]);
}
const negative = (magnitude) => BigInt(magnitude) | SIGN;

function zstd(content, ...flags) {
  return execFileSync('zstd', ['-q', '-c', ...flags], { input: Buffer.from(content) });
}

// A frame header without content size whose window descriptor asks for
// 2^windowLog bytes, then the content as one raw, last block.
function frameWithWindow(windowLog, content) {
  const header = content.length * 8 + 1;
  return Buffer.concat([Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, (windowLog - 10) << 3,
    header & 0xff, (header >> 8) & 0xff, header >> 16]), content]);
}

const OLD = 'abcdefghijklmnop';
const x = block(0, 1, 0, 'x');
const wrongChecksum = zstd(x, '--check');
wrongChecksum[wrongChecksum.length - 1] ^= 0x01;

const END = 'unexpected end of file';
const INVALID = 'invalid data';
const HOSTILE = [
  ['an add length with bit 63 set', zstd(block(SIGN | 1n, 0, 0, Buffer.alloc(64))), END],
  ['a copy length with bit 63 set', zstd(block(0, SIGN, 0, Buffer.alloc(64))), END],
  ['add plus copy length overflowing', zstd(block(MAX_U64, 1, 0, Buffer.alloc(64))), INVALID],
  ['both lengths with bit 63 set', zstd(block(SIGN, SIGN, 0)), INVALID],
  ['cursor plus add length overflowing',
    zstd(Buffer.concat([block(0, 0, MAX_I64), block(SIGN + 2n, 0, 0, Buffer.alloc(64))])), END],
  ['cursor plus add length plus seek overflowing', zstd(block(2, 0, MAX_I64, Buffer.alloc(2))), INVALID],
  ['a seek far below zero', zstd(block(2, 0, negative(1n << 62n), Buffer.alloc(2))), INVALID],
  ['a seek word of all ones', zstd(block(0, 0, MAX_U64)), INVALID],
  ['a cursor far beyond the old data, then an empty add',
    zstd(Buffer.concat([block(0, 1, 1n << 40n, 'x'), block(0, 1, 0, 'y')])), END],
  ['an add range one byte beyond the old data', zstd(block(17, 0, 0, Buffer.alloc(17))), END],
  ['a window beyond the decoder limit', frameWithWindow(28, x), 'Frame requires too much memory for decoding'],
  ['a wrong content checksum', wrongChecksum, "Restored data doesn't match checksum"],
  ['trailing garbage after a valid frame', Buffer.concat([zstd(x), Buffer.from('garbage')]),
    'Unknown frame descriptor'],
  ['the start of a second frame only', Buffer.concat([zstd(x), Buffer.from([0x28, 0xb5, 0x2f, 0xfd])]),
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

test('hostile patches fail with their exact text and write nothing', (t) => {
  for (const [name, patch, message] of HOSTILE) {
    const dir = tempDir(t);
    const files = writeFiles(dir, { old: OLD, patch, existing: 'previous' });
    try {
      expectRefused(dir, files, message);
    } catch (error) {
      error.message = `${name}: ${error.message}`;
      throw error;
    }
  }
});

test('frames the decoder accepts at its limits apply', (t) => {
  const dir = tempDir(t);
  const cases = [
    ['a window of exactly the limit', frameWithWindow(27, x)],
    ['a right content checksum', zstd(x, '--check')],
  ];
  for (const [name, patch] of cases) {
    const files = writeFiles(dir, { old: OLD, patch, expected: 'x' });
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
  const stream = execFileSync('zstd', ['-q', '-d', '-c', files.patch]);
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
    fs.writeFileSync(files.patch, zstd(stream.subarray(0, length)));
    expectRefused(dir, files, END);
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
