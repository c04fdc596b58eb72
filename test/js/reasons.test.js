'use strict';
// Every operation failure names its cause by a stable `reason` beside its
// `code`, so that an updater can choose between downloading the full file,
// downloading the patch again and reporting, without reading messages.
// Argument errors keep their codes and name none. OUT_OF_MEMORY is shown by
// resources.test.js (it needs an address space limit), INPUT_CHANGED by
// file_safety.test.js (it needs a file changed during the call).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const {
  loadBindelta, tempDir, writeFiles, entry, zstdCompress, HOSTILE_OLD, hostileStreams, onWindows, ZSTD_COMMAND,
} = require('./helpers');

// Its patches are made with the zstd command.
if (onWindows) {
  test('failure reasons', { skip: ZSTD_COMMAND }, () => {});
  return;
}

const bindelta = loadBindelta();
const TRAILER_SIZE = 72;

// Sealed trailers made for HOSTILE_OLD: one names a new file of 2^60 bytes,
// the other is the same record at version 2.
const HUGE_NEW_TRAILER = Buffer.from(
  '5e2a4d1840000000424454520100000010000000000000001f58fc809b1b8c4b3e8e153ff12f633000000000000000100000000000' +
  '0000000000000000000000a8701a7398ca77ed', 'hex');
const LATER_VERSION_TRAILER = Buffer.from(
  '5e2a4d1840000000424454520200000010000000000000001f58fc809b1b8c4b3e8e153ff12f633000000000000000100000000000' +
  '0000000000000000000000dbca100086e15af2', 'hex');

const copyX = zstdCompress(entry(0, 1, 0, 'x'));
const streamOf = (name) => hostileStreams.find(([streamName]) => streamName === name)[1];
const withChecksumFlipped = () => {
  const patch = zstdCompress(entry(0, 1, 0, 'x'), '--check');
  patch[patch.length - 1] ^= 0x01;
  return patch;
};

// A patch from HOSTILE_OLD to `next`, with its trailer.
const realPatch = (next) => bindelta.diffBufferSync(Buffer.from(HOSTILE_OLD), Buffer.from(next));

// [name, reason, old bytes, patch bytes]: each applied by patchSync,
// verifyPatchSync, patchBufferSync, patch(), patchBuffer() and
// createPatchStream. Verifying
// a patch whose rebuilt bytes are not what its trailer names answers false.
const CASES = [
  ['another old file', 'OLD_FILE_MISMATCH', 'ABCDEFGHIJKLMNOP', realPatch('abcdefgh--ijklmnop')],
  ['a frame that rebuilds other bytes than the trailer names', 'NEW_FILE_MISMATCH', HOSTILE_OLD,
    Buffer.concat([copyX, realPatch('abcdefgh--ijklmnop').subarray(-TRAILER_SIZE)])],
  ['a wrong content checksum', 'PATCH_CORRUPT', HOSTILE_OLD, withChecksumFlipped()],
  ['a seek below the old file', 'PATCH_CORRUPT', HOSTILE_OLD, zstdCompress(streamOf('seek-just-below-zero'))],
  ['garbage after the frame', 'PATCH_CORRUPT', HOSTILE_OLD, Buffer.concat([copyX, Buffer.from('garbage')])],
  ['a control block cut short', 'PATCH_TRUNCATED', HOSTILE_OLD, zstdCompress(streamOf('cut-control-block'))],
  ['a frame cut short', 'PATCH_TRUNCATED', HOSTILE_OLD, copyX.subarray(0, copyX.length - 2)],
  ['an empty file', 'PATCH_TRUNCATED', HOSTILE_OLD, Buffer.alloc(0)],
  ['a text file', 'NOT_A_PATCH', HOSTILE_OLD, Buffer.from('This is plain text, not a patch.\n')],
  ['a trailer with a byte changed', 'TRAILER_DAMAGED', HOSTILE_OLD, (() => {
    const patch = realPatch('abcdefgh--ijklmnop');
    patch[patch.length - 30] ^= 0x10;
    return patch;
  })()],
  ['a trailer of a later version', 'TRAILER_VERSION', HOSTILE_OLD, Buffer.concat([copyX, LATER_VERSION_TRAILER])],
];

function reasonOf(call) {
  try {
    return call() === false ? 'false' : 'succeeded';
  } catch (error) {
    assert.equal(error.code, 'GenericFailure', error.message);
    return error.reason;
  }
}

test('each damage of a patch or a wrong old file has its reason, in every form', async (t) => {
  const dir = tempDir(t);
  for (const [name, reason, old, patch] of CASES) {
    const files = writeFiles(dir, { old, patch, next: 'next' });
    const out = path.join(dir, 'out');
    const oldBytes = Buffer.from(old);
    const reasons = [
      reasonOf(() => bindelta.patchSync(files.old, out, files.patch)),
      reasonOf(() => bindelta.verifyPatchSync(files.old, files.next, files.patch)),
      reasonOf(() => bindelta.patchBufferSync(oldBytes, patch)),
      await bindelta.patch(files.old, out, files.patch).then(() => 'succeeded', (error) => error.reason),
      await bindelta.patchBuffer(oldBytes, patch).then(() => 'succeeded', (error) => error.reason),
      await pipeline(Readable.from([patch]), bindelta.createPatchStream(files.old, out))
        .then(() => 'succeeded', (error) => error.reason),
    ];
    const expected = Array(reasons.length).fill(reason);
    if (reason === 'NEW_FILE_MISMATCH') expected[1] = 'false';
    assert.deepEqual(reasons, expected, name);
    assert.equal(fs.existsSync(out), false, name);
  }
});

test('a new file beyond the largest Buffer is RESULT_TOO_LARGE', async () => {
  const patch = Buffer.concat([copyX, HUGE_NEW_TRAILER]);
  const old = Buffer.from(HOSTILE_OLD);
  assert.equal(reasonOf(() => bindelta.patchBufferSync(old, patch)), 'RESULT_TOO_LARGE');
  await assert.rejects(bindelta.patchBuffer(old, patch), { code: 'GenericFailure', reason: 'RESULT_TOO_LARGE' });
});

test('an aborted call rejects with an AbortError whose reason is ABORTED', async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: HOSTILE_OLD, next: 'abcdefgh--ijklmnop' });
  const aborted = { name: 'AbortError', code: 'ABORT_ERR', reason: 'ABORTED' };
  await assert.rejects(bindelta.diff(files.old, files.next, path.join(dir, 'patch'), { signal: AbortSignal.abort() }),
    aborted);
  const controller = new AbortController();
  const pending = bindelta.diffBuffer(Buffer.alloc(1 << 20, 1), Buffer.alloc(1 << 20, 2),
    { signal: controller.signal });
  controller.abort();
  await assert.rejects(pending, aborted);
});

test('a failed system call is SYSTEM with libuv\'s errno, its call and its path', async (t) => {
  const dir = tempDir(t);
  const missing = path.join(dir, 'missing');
  const files = writeFiles(dir, { next: 'next', patch: copyX });
  const checks = (error) => {
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.reason, 'SYSTEM');
    assert.equal(util.getSystemErrorName(error.errno), 'ENOENT');
    assert.equal(typeof error.syscall, 'string');
    assert.equal(error.path, missing);
    return true;
  };
  assert.throws(() => bindelta.patchSync(missing, path.join(dir, 'out'), files.patch), checks);
  await assert.rejects(bindelta.diff(files.next, missing, path.join(dir, 'out')), checks);
  assert.throws(() => bindelta.readPatchInfoSync(missing), checks);
  // Into a directory that does not exist: the output's own system call.
  assert.throws(() => bindelta.diffSync(files.next, files.next, path.join(missing, 'out')),
    (error) => error.reason === 'SYSTEM' && util.getSystemErrorName(error.errno) === 'ENOENT');
});

test('argument errors keep their codes and name no reason', () => {
  for (const call of [() => bindelta.patchSync(1, 'b', 'c'), () => bindelta.diffSync('a', 'b', 'c', { level: 99 }),
    () => bindelta.patchBufferSync('old', Buffer.alloc(1))]) {
    assert.throws(call, (error) => error.code !== 'GenericFailure' && !('reason' in error));
  }
});
