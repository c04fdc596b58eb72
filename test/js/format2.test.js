'use strict';
// The second patch format through the module's functions and the command
// line: the option that writes it, every reader recognising it by its
// first bytes, readPatchInfo's `format`, and the reasons its damage gives.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { pipeline } = require('node:stream/promises');
const { loadBindelta, tempDir, writeFiles, randomBytes } = require('./helpers');

const bindelta = loadBindelta();
const cli = path.join(__dirname, '..', '..', 'bin', 'bindelta.js');
const MAGIC = Buffer.from([0x89, 0x42, 0x44, 0x50]);

function edited() {
  const old = randomBytes(200_000, 5);
  const next = Buffer.concat([old.subarray(0, 50_000), Buffer.from('inserted text'), old.subarray(50_100)]);
  for (let i = 60_000; i < next.length; i += 4099) next[i] ^= 0x20;
  return { old, next };
}

test('format 2: every diff form writes it, every reader rebuilds it, readPatchInfo names it', async (t) => {
  const dir = tempDir(t);
  const { old, next } = edited();
  const files = writeFiles(dir, { old, next });
  const plain = path.join(dir, 'plain.patch');
  bindelta.diffSync(files.old, files.next, plain);
  for (const search of ['bsdiff', 'compact']) {
    const patch = path.join(dir, `${search}.patch`);
    bindelta.diffSync(files.old, files.next, patch, { format: 2, search });
    await bindelta.diff(files.old, files.next, `${patch}.async`, { format: 2, search, level: 5 });
    const buffers = [fs.readFileSync(patch), fs.readFileSync(`${patch}.async`), bindelta.diffBufferSync(old, next, { format: 2, search }),
      await bindelta.diffBuffer(old, next, { format: 2, search })];
    assert.deepEqual(buffers[0], buffers[2], 'the same patch from a file and from memory');
    for (const bytes of buffers) {
      assert.deepEqual(bytes.subarray(0, 4), MAGIC);
      assert.deepEqual(bindelta.patchBufferSync(old, bytes), next);
      assert.deepEqual(await bindelta.patchBuffer(old, bytes), next);
    }
    const rebuilt = path.join(dir, 'rebuilt');
    bindelta.patchSync(files.old, rebuilt, patch);
    assert.deepEqual(fs.readFileSync(rebuilt), next);
    await bindelta.patch(files.old, rebuilt, `${patch}.async`);
    assert.deepEqual(fs.readFileSync(rebuilt), next);
    assert.equal(bindelta.verifyPatchSync(files.old, files.next, patch), true);
    assert.equal(await bindelta.verifyPatch(files.old, files.old, patch), false);

    const info = bindelta.readPatchInfoSync(patch);
    const plainInfo = bindelta.readPatchInfoSync(plain);
    assert.equal(plainInfo.format, 1);
    assert.deepEqual(info, { ...plainInfo, format: 2, checksum: false, size: fs.statSync(patch).size });
    assert.deepEqual(await bindelta.readPatchInfo(patch), info);
  }
});

test('format 2: smaller than format 1 where difference bytes are sparse', () => {
  const { old, next } = edited();
  const one = bindelta.diffBufferSync(old, next, { search: 'compact', level: 19 });
  const two = bindelta.diffBufferSync(old, next, { search: 'compact', format: 2 });
  assert.ok(two.length < one.length, `${two.length} < ${one.length}`);
});

test('format: only 1 or 2', () => {
  for (const format of [0, 3, 1.5, '2', null]) {
    assert.throws(() => bindelta.diffBufferSync(Buffer.alloc(1), Buffer.alloc(1), { format }),
      { code: 'InvalidArg', message: 'The option `format` must be an integer from 1 to 2' }, String(format));
  }
});

test('format 2: each damage fails with its reason, and nothing is written', (t) => {
  const dir = tempDir(t);
  const { old, next } = edited();
  const patch = bindelta.diffBufferSync(old, next, { format: 2 });
  const headerSize = patch.readUInt32LE(8);
  const damaged = {
    PATCH_CORRUPT: Buffer.concat([patch, Buffer.from([0])]),
    PATCH_TRUNCATED: patch.subarray(0, patch.length - 1),
    TRAILER_VERSION: Buffer.concat([patch.subarray(0, 4), Buffer.from([3, 0, 0, 0]), patch.subarray(8)]),
  };
  const sealBroken = Buffer.from(patch);
  sealBroken[headerSize - 1] ^= 1;
  damaged.SEAL = sealBroken;
  const files = writeFiles(dir, { old, other: randomBytes(1000, 9), good: patch });
  for (const [reason, bytes] of Object.entries(damaged)) {
    const file = path.join(dir, 'damaged');
    fs.writeFileSync(file, bytes);
    const expected = reason === 'SEAL' ? 'PATCH_CORRUPT' : reason;
    assert.throws(() => bindelta.patchSync(files.old, path.join(dir, 'new'), file), { reason: expected }, reason);
    assert.throws(() => bindelta.patchBufferSync(old, bytes), { reason: expected }, reason);
    assert.throws(() => bindelta.readPatchInfoSync(file), { reason: expected }, reason);
  }
  assert.throws(() => bindelta.patchSync(files.other, path.join(dir, 'new'), files.good), { reason: 'OLD_FILE_MISMATCH' });
  assert.equal(fs.existsSync(path.join(dir, 'new')), false);
});

test('bindelta diff --format 2 writes it; info says so; --format belongs to diff', (t) => {
  const dir = tempDir(t);
  const { old, next } = edited();
  const files = writeFiles(dir, { old, next });
  const patch = path.join(dir, 'p');
  const run = (args) => spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8' });
  const made = run(['-q', 'diff', '--format', '2', files.old, files.next, patch]);
  assert.equal(made.status, 0, made.stderr);
  assert.deepEqual(fs.readFileSync(patch).subarray(0, 4), MAGIC);
  const info = run(['info', '--json', patch]);
  assert.equal(JSON.parse(info.stdout).format, 2);
  assert.match(run(['info', patch]).stdout, /a patch of format 2/);
  assert.match(run(['diff', '--format', '3', files.old, files.next, patch]).stderr, /--format takes a whole number from 1 to 2/);
  assert.match(run(['patch', '--format', '2', files.old, files.next, patch]).stderr, /--format is an option of diff/);
});

test('format 2 through createPatchStream: it arrives in pieces, and a wrong old file writes nothing', async (t) => {
  const dir = tempDir(t);
  const { old, next } = edited();
  const files = writeFiles(dir, { old, other: randomBytes(1000, 3), patch: bindelta.diffBufferSync(old, next, { format: 2 }) });
  const out = path.join(dir, 'out');
  await pipeline(fs.createReadStream(files.patch, { highWaterMark: 1000 }), bindelta.createPatchStream(files.old, out));
  assert.deepEqual(fs.readFileSync(out), next);
  const wrong = path.join(dir, 'wrong');
  await assert.rejects(pipeline(fs.createReadStream(files.patch), bindelta.createPatchStream(files.other, wrong)),
    { reason: 'OLD_FILE_MISMATCH' });
  assert.equal(fs.existsSync(wrong), false);
});
