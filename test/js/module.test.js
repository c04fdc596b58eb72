'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { pathToFileURL } = require('node:url');
const { loadBindelta, tempDir, writeFiles } = require('./helpers');

const bindelta = loadBindelta();

const path = require('node:path');

// The one list of the exports, in their order: the addon's table, index.mjs,
// the declarations and the prebuild check are all held to it.
const EXPORTS = require('../../src/addon/exports.json');
const CLASSES = ['DiffTask', 'PatchTask', 'VerifyPatchTask'];

test('exports what exports.json lists, in its order, with the task classes after the first ten', () => {
  // The later functions were added after the classes, so that the first
  // thirteen keys keep their places.
  assert.deepEqual(EXPORTS.slice(10, 13), CLASSES);
  assert.deepEqual(Object.keys(bindelta), EXPORTS);
  assert.deepEqual(Object.getOwnPropertyNames(bindelta), EXPORTS);
  for (const [key, value] of Object.entries(bindelta)) {
    assert.equal(typeof value, 'function', key);
    assert.equal(value.name, key);
  }
});

test('index.mjs and index.d.ts name what exports.json lists', async () => {
  const root = path.join(__dirname, '..', '..');
  const named = Object.keys(await import(pathToFileURL(path.join(root, 'index.mjs')))).filter((name) => name !== 'default');
  assert.deepEqual(named.sort(), [...EXPORTS].sort());
  const declared = [...fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8')
    .matchAll(/^export (?:function|class) (\w+)/gm)].map((match) => match[1]);
  assert.deepEqual(declared.sort(), [...EXPORTS].sort());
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
  // Back first, then the directory goes: Windows removes no directory that
  // is a process's working directory.
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  const dir = tempDir(t);
  process.chdir(dir);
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
  const addon = path.resolve(process.env.BINDELTA_ADDON || path.join(__dirname, '../../build/Release/bindelta.node'));
  const listed = spawnSync('nm', ['-C', addon], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (listed.status !== 0 || !listed.stdout.includes('bindelta::')) {
    t.skip('no symbol table to read');
    return;
  }
  assert.match(listed.stdout, /bindelta::write_patch_stream/);
  assert.doesNotMatch(listed.stdout, /bindelta::reference::/);
});
