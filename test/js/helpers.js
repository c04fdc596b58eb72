'use strict';
// Shared fixtures for the JavaScript tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pseudoRandom } = require('../../bin/pseudo-random');
const util = require('node:util');
const { execFileSync } = require('node:child_process');

// The addon under test: BINDELTA_ADDON names a build to load (a sanitizer
// build, say); otherwise the package root.
function loadBindelta() {
  const addon = process.env.BINDELTA_ADDON;
  if (!addon) return require('../..');
  require('../../src/addon/hand_stream_to_addon.js');
  return require(path.resolve(addon));
}

// A fresh directory, removed when the test ends. On Windows a file stays
// in its directory while a handle holds it (a suffix sort that a cancelled
// diff left behind holds its old file until it ends), so the removal is
// retried there for a few seconds.
const REMOVAL_RETRIES = process.platform === 'win32' ? { maxRetries: 50, retryDelay: 100 } : {};
function tempDir(t, prefix = 'bindelta-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true, ...REMOVAL_RETRIES }));
  return dir;
}

// Writes each named file (Buffer or string) into dir; returns their paths.
function writeFiles(dir, files) {
  const paths = {};
  for (const [name, content] of Object.entries(files)) {
    paths[name] = path.join(dir, name);
    fs.writeFileSync(paths[name], content);
  }
  return paths;
}

// Deterministic pseudo-random bytes, so a failing case can be replayed.
const randomBytes = pseudoRandom;

// The file names in dir, to show that nothing was left behind.
function listDir(dir) {
  return fs.readdirSync(dir).sort();
}

// Control streams. A control block is three little-endian 64-bit words:
// add length, copy length and seek, the seek in sign and magnitude.
const SIGN = 1n << 63n;
const MAX_U64 = (1n << 64n) - 1n;
const MAX_I64 = SIGN - 1n;

// A control block of three raw words, taken as they stand (a seek word of
// only the sign bit, say), then the entry's data bytes.
function rawEntry(add, copy, seekWord, data = '') {
  const words = Buffer.alloc(24);
  [add, copy, seekWord].forEach((value, index) => words.writeBigUInt64LE(BigInt(value), index * 8));
  return Buffer.concat([words, Buffer.from(data)]);
}

// A control block with a signed seek, then its add and copy bytes.
function entry(add, copy, seek, data = '') {
  const signed = BigInt(seek);
  return rawEntry(add, copy, signed < 0n ? -signed | SIGN : signed, data);
}

// The worked example: two bytes inserted before the sixteen letters, a
// 66-byte control stream.
const WORKED = {
  old: 'abcdefghijklmnop',
  stream: Buffer.concat([entry(0, 2, 0, 'XX'), entry(16, 0, -16, Buffer.alloc(16))]),
  new: 'XXabcdefghijklmnop',
};

// Frames. A frame laid out by hand (RFC 8878) lets a test shape it byte by
// byte: the magic number, a header with only a window descriptor asking for
// 2^windowLog bytes, then the blocks, the last one flagged. A block is a
// Buffer (a raw block) or { rle: byte, size } (one byte repeated).
function frameOfBlocks(blocks, windowLog = 17) {
  const parts = [Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, (windowLog - 10) << 3])];
  blocks.forEach((block, index) => {
    const rle = !Buffer.isBuffer(block);
    const last = index === blocks.length - 1 ? 1 : 0;
    const header = (rle ? block.size : block.length) * 8 + (rle ? 2 : 0) + last;
    parts.push(Buffer.from([header & 0xff, (header >> 8) & 0xff, header >> 16]));
    parts.push(rle ? Buffer.from([block.rle]) : block);
  });
  return Buffer.concat(parts);
}

// One frame holding `content` in raw blocks of at most 128 KiB.
function zstdFrame(content, windowLog = 17) {
  content = Buffer.from(content);
  const maxBlock = 128 * 1024;
  const blocks = [];
  let offset = 0;
  do {
    blocks.push(content.subarray(offset, offset + maxBlock));
    offset += maxBlock;
  } while (offset < content.length);
  return frameOfBlocks(blocks, windowLog);
}

// Real compressed frames and their content, through the zstd command.
function zstdCompress(content, ...flags) {
  return execFileSync('zstd', ['-q', '-c', ...flags], { input: Buffer.from(content), maxBuffer: 1 << 26 });
}

function zstdDecompress(frames) {
  return execFileSync('zstd', ['-q', '-d', '-c'], { input: frames, maxBuffer: 1 << 26 });
}

// The catalogue of hostile control streams: every overflowing sum, lengths
// with bit 63 set, seeks far outside the old bytes and cuts inside an
// entry, each with the message it must fail with against HOSTILE_OLD.
const HOSTILE_OLD = 'abcdefghijklmnop';
const END = 'unexpected end of file';
const INVALID = 'invalid data';
const hostileStreams = [
  // Lengths are unsigned: bit 63 makes them huge, never negative.
  ['add-length-bit63', rawEntry(SIGN | 1n, 0, 0, Buffer.alloc(64)), END],
  ['copy-length-bit63', rawEntry(0, SIGN, 0, Buffer.alloc(64)), END],
  ['both-lengths-bit63', rawEntry(SIGN, SIGN, 0), INVALID],
  ['length-sum-overflows', rawEntry(MAX_U64, 1, 0, Buffer.alloc(64)), INVALID],
  ['length-sum-is-the-maximum', rawEntry(MAX_U64 - 1n, 1, 0, Buffer.alloc(64)), END],
  // The add bytes of a range that would overflow can never arrive, so the
  // data check speaks first.
  ['cursor-max-then-huge-add', Buffer.concat([entry(0, 0, MAX_I64), rawEntry(SIGN + 2n, 0, 0, Buffer.alloc(64))]),
    END],
  ['seek-overflows', entry(2, 0, MAX_I64, Buffer.alloc(2)), INVALID],
  ['seek-far-below-zero', entry(2, 0, -(1n << 62n), Buffer.alloc(2)), INVALID],
  ['seek-of-all-ones', rawEntry(0, 0, MAX_U64), INVALID],
  ['seek-just-below-zero', entry(3, 0, -4, Buffer.alloc(3)), INVALID],
  ['negative-cursor-then-more-entries', Buffer.concat([entry(2, 0, -3, Buffer.alloc(2)), entry(0, 1, 0, 'x')]),
    INVALID],
  ['negative-cursor-in-last-entry', entry(1, 1, -2, '\0x'), INVALID],
  // A cursor beyond the old bytes is only wrong once an add range reads
  // there, even an empty one.
  ['cursor-far-beyond-then-empty-add', Buffer.concat([entry(0, 1, 1n << 40n, 'x'), entry(0, 1, 0, 'y')]), END],
  ['cursor-one-beyond-then-empty-add', Buffer.concat([entry(16, 0, 1, Buffer.alloc(16)), entry(0, 1, 0, 'x')]),
    END],
  ['add-range-one-too-long', entry(17, 0, 0, Buffer.alloc(17)), END],
  ['add-bytes-cut-short', entry(20, 0, 0, Buffer.alloc(3)), END],
  ['copy-bytes-cut-short', entry(0, 5, 0, 'xyz'), END],
  ['cut-control-block', WORKED.stream.subarray(0, 10), END],
  ['second-control-block-cut', WORKED.stream.subarray(0, 26 + 23), END],
];

// One zstd frame: the control block as a raw block, then add + copy zero
// bytes as RLE blocks, so that a patch of a few KiB rebuilds many MiB and
// the call runs long enough to be disturbed. Added zeros copy the old bytes.
function zeroRunPatch(add, copy) {
  const parts = [Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38])];
  const control = entry(add, copy, 0);
  const rawHeader = control.length * 8;
  parts.push(Buffer.from([rawHeader & 0xff, rawHeader >> 8, 0]), control);
  for (let left = add + copy; left > 0;) {
    const size = Math.min(128 * 1024, left);
    left -= size;
    const header = size * 8 + 2 + (left === 0 ? 1 : 0);
    parts.push(Buffer.from([header & 0xff, (header >> 8) & 0xff, header >> 16, 0]));
  }
  return Buffer.concat(parts);
}

// The suite also runs on Windows (in CI, the win32 prebuild under wine). A
// test that has no meaning there, or that wine answers unlike Windows,
// skips with the reason: { skip: skipOnWindows('...') }.
const onWindows = process.platform === 'win32';
function skipOnWindows(reason) {
  return onWindows ? reason : false;
}
// Where wine, which runs the Windows suite here, is known to do unlike
// Windows; wine maps Z: to the Unix root.
const underWine = onWindows && fs.existsSync('Z:\\proc\\self\\status');
function skipUnderWine(reason) {
  return underWine ? `wine does this unlike Windows: ${reason}` : false;
}
// Why the tests of an output that is also an input skip under wine.
const IN_PLACE = 'a file another handle holds open cannot be replaced (Windows 10 1809 and later replace it with ' +
  'POSIX semantics)';
// Why the tests that check patches with the zstd command skip on Windows.
const ZSTD_COMMAND = 'the zstd command here is a Linux program, which node.exe under wine cannot start';

// The errno Node gives a failed call on this system: the negated errno on
// Linux, libuv's own numbers on Windows.
function errnoOf(name) {
  for (const [number, [errorName]] of util.getSystemErrorMap()) if (errorName === name) return number;
  throw new Error(`no errno is named ${name}`);
}

// AddressSanitizer reserves terabytes of address space for its shadow
// memory, so a process under it cannot start below an address space limit.
const underAddressSanitizer = /libasan/.test(process.env.LD_PRELOAD ?? '');

// The error a call throws; fails the test when it returns.
function errorOf(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  throw new Error('expected the call to throw');
}

module.exports = {
  underAddressSanitizer,
  loadBindelta, tempDir, writeFiles, randomBytes, listDir,
  SIGN, MAX_U64, MAX_I64, rawEntry, entry, WORKED, zeroRunPatch,
  frameOfBlocks, zstdFrame, zstdCompress, zstdDecompress,
  HOSTILE_OLD, hostileStreams, errorOf,
  onWindows, skipOnWindows, skipUnderWine, ZSTD_COMMAND, IN_PLACE, errnoOf,
};
