'use strict';
// Offsets and sizes beyond 2^32 against a sparse old file of 4.5 GiB: add
// ranges above 4 GiB, across the 4 GiB boundary and at the very end of the
// file, and seeks of more than 2^32 in both directions.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadBindelta, tempDir, entry, zstdCompress, skipOnWindows, ZSTD_COMMAND } = require('./helpers');

const bindelta = loadBindelta();

const GiB = 2 ** 30;
const OLD_SIZE = 4.5 * GiB;
const FOUR_GIB = 4 * GiB;

// Real bytes at a few places of the sparse file; everything else reads as 0.
const PLACED = [
  [10, 'low bytes'],
  [FOUR_GIB - 4, 'ACROSS4G'],
  [FOUR_GIB + 123456789, 'far above four gigabytes'],
  [OLD_SIZE - 7, 'THE END'],
];

// False when the file system cannot hold the file sparsely (or at all).
function makeSparseOld(file) {
  const fd = fs.openSync(file, 'w');
  try {
    fs.ftruncateSync(fd, OLD_SIZE);
    for (const [offset, text] of PLACED) fs.writeSync(fd, Buffer.from(text), 0, text.length, offset);
  } catch (error) {
    if (error.code === 'EFBIG' || error.code === 'ENOSPC') return false;
    throw error;
  } finally {
    fs.closeSync(fd);
  }
  return fs.statSync(file).blocks * 512 < 64 * 2 ** 20;
}

// A fresh directory holding the sparse old file, or null (the test
// skipped) where the file system cannot keep it sparse.
function sparseOldOrSkip(t) {
  const dir = tempDir(t);
  const old = path.join(dir, 'old');
  if (makeSparseOld(old)) return { dir, old };
  t.skip('the file system does not keep files sparse');
  return null;
}

// Entries that read each placed text through add bytes of 1, so the output
// holds every text shifted by one, followed by a copied separator. Returns
// the control stream and the new content it must give.
function streamOverPlacedBytes() {
  const parts = [];
  const expected = [];
  let cursor = 0;
  for (const [offset, text] of PLACED) {
    parts.push(entry(0, 0, offset - cursor));
    parts.push(entry(text.length, 1, -text.length, Buffer.concat([Buffer.alloc(text.length, 1), Buffer.from('|')])));
    expected.push(Buffer.from(text, 'latin1').map((byte) => (byte + 1) & 0xff), Buffer.from('|'));
    cursor = offset;
  }
  // Zeros from a hole above 4 GiB, then a seek of more than 2^32 back to 0.
  parts.push(entry(0, 0, FOUR_GIB + 2 ** 20 - cursor));
  parts.push(entry(5, 0, -(FOUR_GIB + 2 ** 20 + 5), Buffer.alloc(5)));
  parts.push(entry(3, 0, 0, Buffer.alloc(3)));
  expected.push(Buffer.alloc(5), Buffer.alloc(3));
  return { stream: Buffer.concat(parts), expected: Buffer.concat(expected) };
}

test('a patch reads add ranges above 4 GiB of a sparse old file exactly', { skip: skipOnWindows(ZSTD_COMMAND) }, (t) => {
  const sparse = sparseOldOrSkip(t);
  if (!sparse) return;
  const { dir, old } = sparse;
  const { stream, expected } = streamOverPlacedBytes();
  const patch = path.join(dir, 'patch');
  fs.writeFileSync(patch, zstdCompress(stream));
  const out = path.join(dir, 'new');
  bindelta.patchSync(old, out, patch);
  assert.deepEqual(fs.readFileSync(out), expected);

  // An add range one byte beyond the end of the 4.5 GiB file is refused.
  fs.writeFileSync(patch, zstdCompress(Buffer.concat([entry(0, 0, OLD_SIZE - 7), entry(8, 0, 0, Buffer.alloc(8))])));
  assert.throws(() => bindelta.patchSync(old, out, patch), { message: 'unexpected end of file' });
});

test('file sizes above 2^32 are reported exactly', (t) => {
  const sparse = sparseOldOrSkip(t);
  if (!sparse) return;
  const { dir, old } = sparse;
  const next = path.join(dir, 'new');
  fs.closeSync(fs.openSync(next, 'w'));
  fs.truncateSync(next, FOUR_GIB + 1);
  const patch = path.join(dir, 'patch');
  fs.writeFileSync(patch, Buffer.alloc(1000));

  assert.equal(bindelta.getFileSizeSync(old), OLD_SIZE);
  assert.equal(bindelta.getFileSizeSync(next), FOUR_GIB + 1);
  assert.deepEqual(bindelta.getPatchInfoSync(old), { size: OLD_SIZE, compressed: true });
  assert.deepEqual(bindelta.getCompressionRatioSync(old, next, patch), {
    oldSize: OLD_SIZE,
    newSize: FOUR_GIB + 1,
    patchSize: 1000,
    ratio: (1000 / (OLD_SIZE + FOUR_GIB + 1)) * 100,
  });
});
