'use strict';
// Shared fixtures for the JavaScript tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The addon under test: BINDELTA_ADDON names a build to load (a sanitizer
// build, say); otherwise the package root.
function loadBindelta() {
  const addon = process.env.BINDELTA_ADDON;
  return addon ? require(path.resolve(addon)) : require('../..');
}

// A fresh directory, removed when the test ends.
function tempDir(t, prefix = 'bindelta-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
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
function randomBytes(length, seed = 1) {
  const bytes = Buffer.alloc(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

// The file names in dir, to show that nothing was left behind.
function listDir(dir) {
  return fs.readdirSync(dir).sort();
}

// One zstd frame holding `content` in raw blocks (RFC 8878): the magic
// number, a frame header with only a 128 KiB window descriptor, then blocks
// of at most 128 KiB, the last one flagged. Lets a test shape the control
// stream byte by byte.
function zstdFrame(content) {
  content = Buffer.from(content);
  const parts = [Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38])];
  const maxBlock = 128 * 1024;
  let offset = 0;
  do {
    const size = Math.min(maxBlock, content.length - offset);
    const header = size * 8 + (offset + size === content.length ? 1 : 0);
    parts.push(Buffer.from([header & 0xff, (header >> 8) & 0xff, header >> 16]));
    parts.push(content.subarray(offset, offset + size));
    offset += size;
  } while (offset < content.length);
  return Buffer.concat(parts);
}

// A control block (sign and magnitude words) followed by its data bytes.
function entry(add, copy, seek, data = '') {
  const words = Buffer.alloc(24);
  for (const [index, value] of [add, copy, seek].map(BigInt).entries()) {
    words.writeBigUInt64LE(value < 0n ? -value | (1n << 63n) : value, index * 8);
  }
  return Buffer.concat([words, Buffer.from(data)]);
}

// The error a call throws; fails the test when it returns.
function errorOf(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  throw new Error('expected the call to throw');
}

module.exports = { loadBindelta, tempDir, writeFiles, randomBytes, listDir, zstdFrame, entry, errorOf };
