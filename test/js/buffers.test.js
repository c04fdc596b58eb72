'use strict';
// The in-memory forms: the same bytes as the file forms, from any view of
// memory, and a clear refusal of results no Buffer can hold.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadBindelta, tempDir, writeFiles, randomBytes, errorOf } = require('./helpers');

const bindelta = loadBindelta();

const base = randomBytes(70000, 2);
const edited = Buffer.concat([base.subarray(0, 30000), Buffer.from('a new chapter'), base.subarray(30100)]);
const PAIRS = [
  { name: 'both empty', old: Buffer.alloc(0), next: Buffer.alloc(0) },
  { name: 'old empty', old: Buffer.alloc(0), next: randomBytes(3000, 4) },
  { name: 'new empty', old: randomBytes(3000, 5), next: Buffer.alloc(0) },
  { name: 'an edited file', old: base, next: edited },
];
const OPTIONS = [undefined, { integrity: false }, { level: 19, threads: 1 }];

// The same bytes seen through each accepted kind of view; an odd offset
// shows that a view's own window is what is read.
const VIEWS = {
  Buffer: (bytes) => bytes,
  Uint8Array: (bytes) => new Uint8Array(bytes),
  'Float64Array (of 8-byte multiples)': (bytes) => {
    const padded = new Uint8Array(Math.ceil(bytes.length / 8) * 8 + 8);
    padded.set(bytes, 8);
    return bytes.length % 8 === 0 ? new Float64Array(padded.buffer, 8, bytes.length / 8) : new Uint8Array(padded.buffer, 8, bytes.length);
  },
  DataView: (bytes) => {
    const wider = new Uint8Array(bytes.length + 3);
    wider.set(bytes, 3);
    return new DataView(wider.buffer, 3, bytes.length);
  },
  ArrayBuffer: (bytes) => new Uint8Array(bytes).buffer,
};

test('the buffer forms make the bytes of the file forms', async (t) => {
  const dir = tempDir(t);
  for (const { name, old, next } of PAIRS) {
    const files = writeFiles(dir, { old, new: next });
    for (const options of OPTIONS) {
      await t.test(`${name}, ${JSON.stringify(options)}`, async () => {
        const patchFile = path.join(dir, 'patch');
        bindelta.diffSync(files.old, files.new, patchFile, options);
        const fromFiles = fs.readFileSync(patchFile);
        const made = bindelta.diffBufferSync(old, next, options);
        assert.ok(Buffer.isBuffer(made));
        assert.deepEqual(made, fromFiles);
        assert.deepEqual(await bindelta.diffBuffer(old, next, options), fromFiles);
        assert.deepEqual(bindelta.patchBufferSync(old, made), next);
        assert.deepEqual(await bindelta.patchBuffer(old, made), next);
      });
    }
  }
});

test('every kind of view is read as the bytes it shows', async (t) => {
  const patch = bindelta.diffBufferSync(base, edited);
  for (const [kind, view] of Object.entries(VIEWS)) {
    await t.test(kind, async () => {
      assert.deepEqual(bindelta.diffBufferSync(view(base), view(edited)), patch);
      assert.deepEqual(await bindelta.diffBuffer(view(base), view(edited)), patch);
      assert.deepEqual(bindelta.patchBufferSync(view(base), view(patch)), edited);
      assert.deepEqual(await bindelta.patchBuffer(view(base), view(patch)), edited);
    });
  }
});

test('inputs of another type are refused before any work', () => {
  for (const [value, what] of [['text', 'old data'], [[1, 2], 'old data'], [null, 'old data'], [undefined, 'old data']]) {
    assert.throws(() => bindelta.diffBufferSync(value, Buffer.alloc(1)), {
      code: 'InvalidArg', message: `The ${what} must be a Buffer, a TypedArray, a DataView or an ArrayBuffer`,
    });
  }
  assert.throws(() => bindelta.patchBuffer(Buffer.alloc(1), 'x'), {
    code: 'InvalidArg', message: 'The patch data must be a Buffer, a TypedArray, a DataView or an ArrayBuffer',
  });
  assert.throws(() => bindelta.diffBuffer(Buffer.alloc(1), 7), { message: /^The new data must be/ });
});

test('patch failures read as they do for files', () => {
  const patch = bindelta.diffBufferSync(base, edited);
  const other = Buffer.from(base);
  other[5] ^= 1;
  assert.match(errorOf(() => bindelta.patchBufferSync(other, patch)).message, /^Old file does not match the patch: /);
  assert.equal(errorOf(() => bindelta.patchBufferSync(base, edited)).message, 'Unknown frame descriptor');
  assert.equal(errorOf(() => bindelta.patchBufferSync(base, patch.subarray(0, 20))).message, 'incomplete frame');
});
