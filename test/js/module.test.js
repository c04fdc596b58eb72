'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { loadBindelta, tempDir, writeFiles } = require('./helpers');

const bindelta = loadBindelta();

const FUNCTIONS = [
  'diffSync', 'patchSync', 'verifyPatchSync', 'getPatchInfoSync', 'getFileSizeSync',
  'checkFileAccessSync', 'getCompressionRatioSync', 'diff', 'patch', 'verifyPatch',
];
const CLASSES = ['DiffTask', 'PatchTask', 'VerifyPatchTask'];
// Added later, after the classes, so that the first thirteen keys keep their places.
const LATER = ['readPatchInfoSync', 'readPatchInfo', 'diffBufferSync', 'diffBuffer', 'patchBufferSync', 'patchBuffer'];

test('exports the ten functions, the three task classes and the later functions in order', () => {
  assert.deepEqual(Object.keys(bindelta), [...FUNCTIONS, ...CLASSES, ...LATER]);
  assert.deepEqual(Object.getOwnPropertyNames(bindelta), [...FUNCTIONS, ...CLASSES, ...LATER]);
  for (const [key, value] of Object.entries(bindelta)) {
    assert.equal(typeof value, 'function', key);
    assert.equal(value.name, key);
  }
});

test('the task classes refuse to be constructed or called', () => {
  const refusal = (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
    assert.equal('code' in error, false);
    return true;
  };
  for (const name of CLASSES) {
    const TaskClass = bindelta[name];
    assert.throws(() => new TaskClass(), refusal, `new ${name}`);
    assert.throws(() => TaskClass(), refusal, name);
    assert.throws(() => new TaskClass('a', 'b', 'c'), refusal, `new ${name} with arguments`);
    assert.deepEqual(Object.getOwnPropertyNames(TaskClass.prototype), ['constructor']);
  }
});

test('arguments beyond a function\'s arity are not read', (t) => {
  const dir = tempDir(t);
  const { file } = writeFiles(dir, { file: 'abc' });
  const trap = { toJSON() { throw new Error('extra argument was read'); } };
  assert.equal(bindelta.getFileSizeSync(file, trap), 3);
  assert.equal(bindelta.checkFileAccessSync(file, 1, 2), undefined);
  assert.deepEqual(bindelta.getPatchInfoSync(file, Symbol('x')), { size: 3, compressed: true });
  assert.equal(bindelta.getCompressionRatioSync(file, file, file, trap).ratio, 50);
});

test('a call with no arguments fails on the first one and touches no file', (t) => {
  const dir = tempDir(t);
  const cwd = process.cwd();
  process.chdir(dir);
  t.after(() => process.chdir(cwd));
  for (const name of ['diffSync', 'patchSync', 'verifyPatchSync', 'getFileSizeSync']) {
    assert.throws(() => bindelta[name](), {
      code: 'StringExpected',
      message: 'Failed to convert JavaScript value `Undefined` into a native UTF-8 string',
    }, name);
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});

// The reference search is an oracle for tests and benchmarks; the addon
// must not carry it. A stripped addon (a prebuild) has nothing to look at.
test('the addon links no code of the reference search', (t) => {
  const { spawnSync } = require('node:child_process');
  const path = require('node:path');
  const addon = path.resolve(process.env.BINDELTA_ADDON || path.join(__dirname, '../../build/Release/bindelta.node'));
  const listed = spawnSync('nm', ['-C', addon], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (listed.status !== 0 || !listed.stdout.includes('bindelta::')) {
    t.skip('no symbol table to read');
    return;
  }
  assert.match(listed.stdout, /bindelta::write_patch_stream/);
  assert.doesNotMatch(listed.stdout, /bindelta::reference::/);
});
