'use strict';
// The in-memory forms: the same bytes as the file forms, from any view of
// memory, whatever the caller does to that memory meanwhile, and a clear
// refusal of results no Buffer can hold.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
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

test('a bare SharedArrayBuffer is read like a view of one', async () => {
  const patch = bindelta.diffBufferSync(base, edited);
  const shared = (bytes) => {
    const memory = new SharedArrayBuffer(bytes.length);
    new Uint8Array(memory).set(bytes);
    return memory;
  };
  assert.deepEqual(bindelta.diffBufferSync(shared(base), new Uint8Array(shared(edited))), patch);
  assert.deepEqual(await bindelta.patchBuffer(shared(base), shared(patch)), edited);
  // Only a real one: an object that merely claims to be one is refused.
  const pretender = Object.create(SharedArrayBuffer.prototype);
  assert.throws(() => bindelta.diffBufferSync(pretender, edited), { code: 'InvalidArg', message: /^The old data must be/ });
});

// Callers who change an input's memory while a call has it: from a getter
// or Proxy trap of the options, from process.getBuiltinModule (which the
// call asks for the largest Buffer), on this thread while a task runs, or
// from a Worker. Each case runs in a child process, where a crash or an
// AddressSanitizer report is a failed case; each must compute from the
// bytes as they were when the call took them.
const HOSTILE_PRELUDE = `
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { loadBindelta, randomBytes } = require(${JSON.stringify(require.resolve('./helpers'))});
const bindelta = loadBindelta();
const old = randomBytes(4 << 20, 1);
const next = Buffer.from(old);
for (let i = 0; i < next.length; i += 97) next[i] ^= 1;
const patch = bindelta.diffBufferSync(old, next);
const empty = Buffer.alloc(0);
// A view of a resizable ArrayBuffer holding bytes.
function resizable(bytes) {
  const memory = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length });
  new Uint8Array(memory).set(bytes);
  return { memory, view: new Uint8Array(memory) };
}
// Shared memory holding bytes, and a Worker that keeps rewriting it once
// it said so.
async function rewrittenByWorker(bytes) {
  const memory = new SharedArrayBuffer(bytes.length);
  new Uint8Array(memory).set(bytes);
  const worker = new Worker(\`
    const { parentPort, workerData } = require('node:worker_threads');
    const bytes = new Uint8Array(workerData);
    parentPort.postMessage('writing');
    for (let round = 0; ; round++) for (let i = round & 4095; i < bytes.length; i += 4096) bytes[i] = round;
  \`, { eval: true, workerData: memory });
  await new Promise((resolve) => worker.once('message', resolve));
  return { memory, worker };
}
`;
const HOSTILE_CALLERS = [
  ['diffBufferSync: a level getter shrinks the old data to nothing', `
    const { memory, view } = resizable(old);
    const made = bindelta.diffBufferSync(view, next, { get level() { memory.resize(0); return 1; } });
    assert.deepEqual(bindelta.patchBufferSync(empty, made), next);`],
  ['diffBuffer: a level getter shrinks the new data to nothing', `
    const { memory, view } = resizable(next);
    const made = await bindelta.diffBuffer(old, view, { get level() { memory.resize(0); return 1; } });
    assert.deepEqual(bindelta.patchBufferSync(old, made), empty);`],
  ['patchBufferSync: a Proxy trap of the options shrinks the old data', `
    const { memory, view } = resizable(old);
    const options = new Proxy({}, { ownKeys() { memory.resize(0); return []; } });
    assert.throws(() => bindelta.patchBufferSync(view, patch, options), { message: /^Old file does not match the patch: / });`],
  ['patchBuffer: process.getBuiltinModule shrinks the patch data', `
    const { memory, view } = resizable(patch);
    const lookUp = process.getBuiltinModule;
    process.getBuiltinModule = (name) => { memory.resize(0); return lookUp(name); };
    await assert.rejects(bindelta.patchBuffer(old, view), { message: 'incomplete frame' });`],
  ['diffBufferSync: a level getter transfers the old data away, and it is collected', `
    let memory = Uint8Array.from(old).buffer;
    const made = bindelta.diffBufferSync(new Uint8Array(memory), next, {
      get level() { structuredClone(memory, { transfer: [memory] }); memory = null; gc(); return 1; },
    });
    assert.deepEqual(bindelta.patchBufferSync(empty, made), next);`],
  ['diffBuffer: the old Buffer rewritten on this thread while the task runs', `
    const mine = Buffer.from(old);
    const pending = bindelta.diffBuffer(mine, next);
    mine.fill(7);
    let round = 0;
    const rewriting = setInterval(() => mine.fill(round++), 1);
    const made = await pending;
    clearInterval(rewriting);
    assert.deepEqual(bindelta.patchBufferSync(old, made), next);`],
  ['patchBuffer: the patch transferred away while the task runs', `
    let memory = Uint8Array.from(patch).buffer;
    const pending = bindelta.patchBuffer(old, memory);
    structuredClone(memory, { transfer: [memory] });
    memory = null;
    gc();
    assert.deepEqual(await pending, next);`],
  ['diffBufferSync and diffBuffer: shared memory rewritten by a Worker', `
    const { memory, worker } = await rewrittenByWorker(old);
    for (const input of [memory, new Uint8Array(memory), new DataView(memory, 1)]) {
      assert.ok(Buffer.isBuffer(bindelta.diffBufferSync(input, next)));
      assert.ok(Buffer.isBuffer(await bindelta.diffBuffer(next, input)));
    }
    await worker.terminate();`],
  ['patchBufferSync: a shared patch rewritten by a Worker', `
    const { memory, worker } = await rewrittenByWorker(patch);
    for (let i = 0; i < 5; i++) {
      try { bindelta.patchBufferSync(old, memory); } catch (error) { assert.equal(typeof error.message, 'string'); }
    }
    await worker.terminate();`],
];

test('inputs changed, shrunk or freed by the caller never reach the engines', async (t) => {
  // Node.js 18 has no resizable ArrayBuffer: what cannot shrink needs no test there.
  const resizableMissing = typeof ArrayBuffer.prototype.resize !== 'function' && 'no resizable ArrayBuffer here';
  for (const [name, body] of HOSTILE_CALLERS) {
    await t.test(name, { skip: body.includes('resizable(') && resizableMissing }, () => {
      const script = `${HOSTILE_PRELUDE}(async () => {${body}\n})().then(() => process.stdout.write('held'));`;
      const result = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' });
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stdout, 'held');
    });
  }
});
