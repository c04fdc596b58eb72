'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { loadBindelta, tempDir, writeFiles } = require('./helpers');

const bindelta = loadBindelta();

const conversionError = (description) => ({
  code: 'StringExpected',
  message: `Failed to convert JavaScript value \`${description}\` into a native UTF-8 string`,
});

// Each value that is not a string, and how the error message describes it.
const BAD_VALUES = [
  [1, 'Number 1 '],
  [-0.5, 'Number -0.5 '],
  [NaN, 'Number NaN '],
  [true, 'Boolean true '],
  [false, 'Boolean false '],
  [null, 'Null'],
  [undefined, 'Undefined'],
  [{ a: 1 }, 'Object {"a":1}'],
  [[1, 'x'], 'Object [1,"x"]'],
  [{ toJSON() { return 'custom'; } }, 'Object "custom"'],
  [new String('boxed'), 'Object "boxed"'],
  [function foo() {}, 'function foo(..) '],
  [() => {}, 'function anonymous(..) '],
  [class Named {}, 'function Named(..) '],
  [Symbol('s'), 'Symbol'],
  [10n, 'Unknown'],
];

// Every exported function converts its arguments the same way.
const CALLS = [
  ['diffSync', (v) => bindelta.diffSync(v, 'b', 'c')],
  ['patchSync', (v) => bindelta.patchSync('a', v, 'c')],
  ['verifyPatchSync', (v) => bindelta.verifyPatchSync('a', 'b', v)],
  ['getPatchInfoSync', (v) => bindelta.getPatchInfoSync(v)],
  ['getFileSizeSync', (v) => bindelta.getFileSizeSync(v)],
  ['checkFileAccessSync', (v) => bindelta.checkFileAccessSync(v)],
  ['getCompressionRatioSync', (v) => bindelta.getCompressionRatioSync('a', v, 'c')],
  ['diff', (v) => bindelta.diff(v, 'b', 'c')],
  ['patch', (v) => bindelta.patch('a', 'b', v)],
  ['verifyPatch', (v) => bindelta.verifyPatch('a', v, 'c')],
];

test('a value that is not a string is described in the conversion error', () => {
  for (const [value, description] of BAD_VALUES) {
    assert.throws(() => bindelta.getFileSizeSync(value), conversionError(description), description);
  }
});

test('every function throws the conversion error synchronously', () => {
  for (const [name, call] of CALLS) {
    assert.throws(() => call(42), conversionError('Number 42 '), name);
  }
});

test('the first bad argument wins and later ones are not examined', () => {
  const trap = { toJSON() { throw new Error('later argument was examined'); } };
  assert.throws(() => bindelta.diffSync('a', 2, trap), conversionError('Number 2 '));
  assert.throws(() => bindelta.diffSync(null, 2, trap), conversionError('Null'));
  assert.throws(() => bindelta.getCompressionRatioSync('a', 'b', false), conversionError('Boolean false '));
  assert.throws(() => bindelta.patchSync(undefined), conversionError('Undefined'));
});

test('an exception thrown while describing an object is rethrown unchanged', () => {
  const thrown = new TypeError('no JSON for you');
  const throwing = { toJSON() { throw thrown; } };
  const getter = { get a() { throw thrown; } };
  for (const value of [throwing, getter]) {
    assert.throws(() => bindelta.diffSync(value, 'b', 'c'), (error) => error === thrown);
    assert.throws(() => bindelta.verifyPatch('a', value, 'c'), (error) => error === thrown);
  }
  // A thrown value that is not an Error still fails the call with an Error.
  assert.throws(() => bindelta.getFileSizeSync({ toJSON() { throw 'text'; } }), Error);
});

// The plain cases are in boundary.test.js.
test('an object with no JSON text fails with a short description of why', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const { proxy, revoke } = Proxy.revocable({}, {});
  revoke();
  const shared = { x: 1 };
  const cases = [
    [[1, { deep: [cyclic] }], 'Object (circular structure)'],
    [{ toJSON() { return [2n]; } }, 'Object (holds a BigInt)'],
    [{ inner: proxy }, 'Object (revoked Proxy)'],
    [{ toJSON() { return proxy; } }, 'Object (revoked Proxy)'],
    // The same object twice, side by side, is no cycle.
    [{ a: shared, b: shared }, 'Object {"a":{"x":1},"b":{"x":1}}'],
  ];
  for (const [value, description] of cases) {
    assert.throws(() => bindelta.getFileSizeSync(value), conversionError(description), description);
  }
});

test('a description longer than 256 characters is cut with an ellipsis', () => {
  const large = { text: 'é'.repeat(2 * 1024 * 1024) };
  const described = `Object {"text":"${'é'.repeat(256 - 'Object {"text":"'.length)}…`;
  assert.throws(() => bindelta.getFileSizeSync(large), conversionError(described));
  const name = `f${'x'.repeat(300)}`;
  const named = { [name]() {} }[name];
  assert.throws(() => bindelta.getFileSizeSync(named), conversionError(`function ${name}(..) `.slice(0, 256) + '…'));
  const exact = 'y'.repeat(256 - 'Object ""'.length);
  assert.throws(() => bindelta.getFileSizeSync({ toJSON: () => exact }), conversionError(`Object "${exact}"`));
});

test('an object whose JSON text is not a string fails on that text', () => {
  assert.throws(() => bindelta.getFileSizeSync({ toJSON() { return undefined; } }),
    conversionError('Undefined'));
});

test('strings reach the operation as their UTF-8 bytes, exactly as given', (t) => {
  const dir = tempDir(t);
  const { 'é😀 ü.bin': file } = writeFiles(dir, { 'é😀 ü.bin': 'four' });
  assert.equal(bindelta.getFileSizeSync(file), 4);
  assert.equal(bindelta.getFileSizeSync(path.join(dir, '.', 'é😀 ü.bin')), 4);
  assert.throws(() => bindelta.getFileSizeSync(path.join(dir, 'e\u0301😀 ü.bin')), {
    code: 'GenericFailure', message: 'No such file or directory (os error 2)',
  });
});

test('the empty string is a path like any other', () => {
  assert.throws(() => bindelta.getFileSizeSync(''), {
    code: 'GenericFailure', message: 'No such file or directory (os error 2)',
  });
  assert.throws(() => bindelta.checkFileAccessSync(''), { code: 'GenericFailure', message: 'File not found: ' });
});

test('a failing operation throws a plain Error with its code and the system call details', () => {
  assert.throws(() => bindelta.getFileSizeSync('/no/such/file'), (error) => {
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
    assert.deepEqual(Object.keys(error), ['code', 'reason', 'errno', 'syscall', 'path']);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, 'No such file or directory (os error 2)');
    assert.equal('cause' in error, false);
    return true;
  });
});
