'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, errorOf } = require('./helpers');

const bindelta = loadBindelta();

// A new file that shares most of its bytes with the old one.
function edited(old, seed) {
  const bytes = Buffer.from(old);
  for (let i = seed % 97; i < bytes.length; i += 97) bytes[i] = (bytes[i] + seed) & 0xff;
  return Buffer.concat([bytes, randomBytes(64, seed)]);
}

// An old file, a new file and the patch between them, made synchronously.
function patchedPair(dir, seed, size = 4096) {
  const old = randomBytes(size, seed);
  const files = writeFiles(dir, { [`old${seed}`]: old, [`new${seed}`]: edited(old, seed) });
  const pair = { old: files[`old${seed}`], new: files[`new${seed}`], patch: path.join(dir, `patch${seed}`) };
  bindelta.diffSync(pair.old, pair.new, pair.patch);
  return pair;
}

// Runs a script in a fresh node process that has the addon as `bindelta`.
function runChild(snippet, args = [], timeout = 120000) {
  const helpers = JSON.stringify(require.resolve('./helpers'));
  const script = `const bindelta = require(${helpers}).loadBindelta();\n${snippet}`;
  return spawnSync(process.execPath, [...args, '-e', script], { encoding: 'utf8', timeout });
}

test('diff and patch resolve with undefined, verifyPatch with the verdict', async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(20000, 3);
  const files = writeFiles(dir, { old, new: edited(old, 3), other: edited(old, 4) });
  const patch = path.join(dir, 'patch');
  const rebuilt = path.join(dir, 'rebuilt');

  assert.equal(await bindelta.diff(files.old, files.new, patch), undefined);
  assert.equal(await bindelta.patch(files.old, rebuilt, patch), undefined);
  assert.deepEqual(fs.readFileSync(rebuilt), fs.readFileSync(files.new));
  assert.equal(await bindelta.verifyPatch(files.old, files.new, patch), true);
  assert.equal(await bindelta.verifyPatch(files.old, files.other, patch), false);
  assert.deepEqual(listDir(dir), ['new', 'old', 'other', 'patch', 'rebuilt']);
});

test('a failing task rejects with the Error its synchronous twin throws', async (t) => {
  const dir = tempDir(t);
  const { file } = writeFiles(dir, { file: 'not a patch' });
  const missing = path.join(dir, 'missing');
  const cases = [
    ['diff', [missing, file, path.join(dir, 'out')]],
    ['diff', [file, file, path.join(dir, 'no-dir', 'out')]],
    ['patch', [file, path.join(dir, 'out'), missing]],
    ['patch', [file, path.join(dir, 'out'), file]],
    ['verifyPatch', [file, missing, file]],
    ['verifyPatch', [file, file, file]],
  ];
  for (const [name, args] of cases) {
    const expected = errorOf(() => bindelta[`${name}Sync`](...args));
    assert.equal(expected.code, 'GenericFailure');
    await assert.rejects(bindelta[name](...args), (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.message, expected.message);
      assert.equal(error.code, 'GenericFailure');
      return true;
    }, `${name} ${args.join(' ')}`);
  }
  assert.deepEqual(listDir(dir), ['file']);
});

test('bad arguments throw synchronously and start no task', () => {
  for (const name of ['diff', 'patch', 'verifyPatch']) {
    assert.throws(() => bindelta[name](1, 'b', 'c'), {
      code: 'StringExpected',
      message: 'Failed to convert JavaScript value `Number 1 ` into a native UTF-8 string',
    }, name);
    assert.throws(() => bindelta[name]('a', 'b'), { code: 'StringExpected' }, name);
  }
});

test('undefined options change nothing and a fifth argument is never read', async (t) => {
  const dir = tempDir(t);
  const pair = patchedPair(dir, 5);
  const fifth = { toJSON() { throw new Error('fifth argument was read'); } };
  const rebuilt = path.join(dir, 'rebuilt');
  assert.equal(await bindelta.diff(pair.old, pair.new, pair.patch, undefined, fifth), undefined);
  assert.equal(await bindelta.patch(pair.old, rebuilt, pair.patch, undefined, fifth), undefined);
  assert.equal(await bindelta.verifyPatch(pair.old, rebuilt, pair.patch, {}, fifth), true);
  assert.deepEqual(fs.readFileSync(rebuilt), fs.readFileSync(pair.new));
});

test('64 mixed tasks started together each settle with their own outcome', async (t) => {
  const dir = tempDir(t);
  const jobs = [];
  for (let i = 0; i < 64; i++) {
    const pair = patchedPair(dir, i + 1);
    const out = path.join(dir, `out${i}`);
    switch (i % 4) {
      case 0:
        fs.rmSync(pair.patch);
        jobs.push({ start: () => bindelta.diff(pair.old, pair.new, pair.patch),
          check: (value) => { assert.equal(value, undefined); bindelta.patchSync(pair.old, out, pair.patch); return out; },
          expected: pair.new });
        break;
      case 1:
        jobs.push({ start: () => bindelta.patch(pair.old, out, pair.patch),
          check: (value) => { assert.equal(value, undefined); return out; }, expected: pair.new });
        break;
      case 2:
        jobs.push({ start: () => bindelta.verifyPatch(pair.old, pair.new, pair.patch),
          check: (value) => assert.equal(value, i % 8 === 2) });
        if (i % 8 !== 2) fs.writeFileSync(pair.new, 'something else');
        break;
      default:
        jobs.push({ start: () => bindelta.patch(pair.new, out, pair.old),  // not a patch
          check: () => assert.fail('a patch that is not one was applied'),
          failure: errorOf(() => bindelta.patchSync(pair.new, out, pair.old)).message });
    }
  }
  const outcomes = await Promise.allSettled(jobs.map((job) => job.start()));
  outcomes.forEach((outcome, i) => {
    const job = jobs[i];
    if (job.failure) {
      assert.equal(outcome.status, 'rejected', `task ${i}`);
      assert.equal(outcome.reason.message, job.failure, `task ${i}`);
      assert.equal(outcome.reason.code, 'GenericFailure');
      return;
    }
    assert.equal(outcome.status, 'fulfilled', `task ${i}: ${outcome.reason?.message}`);
    const produced = job.check(outcome.value);
    if (job.expected) assert.deepEqual(fs.readFileSync(produced), fs.readFileSync(job.expected), `task ${i}`);
  });
  assert.equal(listDir(dir).filter((name) => name.startsWith('.bsdiff_')).length, 0);
});

test('concurrent tasks whose outputs share a file name keep apart', async (t) => {
  const dir = tempDir(t);
  const x = path.join(dir, 'x');
  const y = path.join(dir, 'y');
  fs.mkdirSync(x);
  fs.mkdirSync(y);
  const oldX = randomBytes(300000, 11);
  const oldY = randomBytes(300000, 12);
  const inputs = writeFiles(dir, { oldX, newX: edited(oldX, 11), oldY, newY: edited(oldY, 12) });
  const patchX = path.join(x, 'app.bin');
  const patchY = path.join(y, 'app.bin');
  await Promise.all([
    bindelta.diff(inputs.oldX, inputs.newX, patchX),
    bindelta.diff(inputs.oldY, inputs.newY, patchY),
  ]);
  assert.deepEqual(listDir(x), ['app.bin']);
  assert.deepEqual(listDir(y), ['app.bin']);
  assert.equal(bindelta.verifyPatchSync(inputs.oldX, inputs.newX, patchX), true);
  assert.equal(bindelta.verifyPatchSync(inputs.oldY, inputs.newY, patchY), true);

  // And the same for two patch tasks writing x/new.bin and y/new.bin.
  await Promise.all([
    bindelta.patch(inputs.oldX, path.join(x, 'new.bin'), patchX),
    bindelta.patch(inputs.oldY, path.join(y, 'new.bin'), patchY),
  ]);
  assert.deepEqual(fs.readFileSync(path.join(x, 'new.bin')), fs.readFileSync(inputs.newX));
  assert.deepEqual(fs.readFileSync(path.join(y, 'new.bin')), fs.readFileSync(inputs.newY));
});

test('the event loop keeps running while a large diff works', async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(2 << 20, 21);
  const files = writeFiles(dir, { old, new: edited(old, 21) });
  let ticks = 0;
  let ticksBeforeSettling = -1;
  const timer = setInterval(() => { ticks++; }, 1);
  const started = process.hrtime.bigint();
  try {
    await bindelta.diff(files.old, files.new, path.join(dir, 'patch')).finally(() => {
      ticksBeforeSettling = ticks;
    });
  } finally {
    clearInterval(timer);
  }
  const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
  // A diff that blocked the thread would let no timer run before it settled.
  if (elapsedMs >= 100) assert.ok(ticksBeforeSettling >= 5, `${ticksBeforeSettling} ticks in ${elapsedMs} ms`);
  assert.equal(bindelta.verifyPatchSync(files.old, files.new, path.join(dir, 'patch')), true);
});

test('the process exits by itself once the last task has settled', (t) => {
  const dir = tempDir(t);
  const pair = patchedPair(dir, 31, 100000);
  const result = runChild(`
    const [oldPath, newPath, patchPath, out] = ${JSON.stringify([pair.old, pair.new, pair.patch, path.join(dir, 'out')])};
    Promise.all([
      bindelta.diff(oldPath, newPath, patchPath + '.2'),
      bindelta.patch(oldPath, out, patchPath),
      bindelta.verifyPatch(oldPath, newPath, patchPath),
      bindelta.diff(oldPath + '.missing', newPath, patchPath).catch((error) => error.code),
    ]).then((values) => console.log(JSON.stringify(values)));
  `);
  assert.equal(result.signal, null, 'the child did not exit on its own');
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), [null, null, true, 'GenericFailure']);
});

test('thousands of tasks leave no memory behind', (t) => {
  const dir = tempDir(t);
  const pair = patchedPair(dir, 41, 16384);
  const result = runChild(`
    const [oldPath, newPath, patchPath, dir] = ${JSON.stringify([pair.old, pair.new, pair.patch, dir])};
    const rss = () => { global.gc(); return process.memoryUsage().rss; };
    async function round(i) {
      const out = dir + '/out' + (i % 8);
      await Promise.all([
        bindelta.diff(oldPath, newPath, out + '.patch'),
        bindelta.patch(oldPath, out, patchPath),
        bindelta.verifyPatch(oldPath, newPath, patchPath),
        bindelta.verifyPatch(oldPath + '.missing', newPath, patchPath).catch(() => {}),
      ]);
    }
    (async () => {
      for (let i = 0; i < 150; i++) await round(i);
      const warm = rss();
      for (let i = 0; i < 750; i++) await round(i);
      console.log(JSON.stringify({ warm, end: rss() }));
    })();
  `, ['--expose-gc'], 240000);
  assert.equal(result.status, 0, result.stderr);
  const { warm, end } = JSON.parse(result.stdout);
  // 3000 calls: a leaked 64 KiB buffer per call alone would be ~190 MiB.
  assert.ok(end - warm < 48 * 2 ** 20, `RSS grew from ${warm} to ${end}`);
});
