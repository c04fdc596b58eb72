'use strict';
// Every kind of JavaScript value at every argument position of all ten
// functions. A value that is not a path (a string, a Uint8Array or a URL)
// fails the conversion (the three
// promise functions throw synchronously), a value whose description throws
// makes the call throw that value, a string that names nothing fails the
// operation with its text; nothing crashes and nothing is written.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, onWindows } = require('./helpers');

const bindelta = loadBindelta();

const conversion = (description) => ({
  code: 'StringExpected',
  message: `Failed to convert JavaScript value \`${description}\` into a native UTF-8 string`,
});
// The very object that was thrown, not a copy.
const thrownAs = (thrown) => (error) => error === thrown;

const boom = new RangeError('thrown while describing');
const TRAPS = ['get', 'has', 'ownKeys', 'getOwnPropertyDescriptor', 'getPrototypeOf'];
const throwingTraps = new Proxy({}, Object.fromEntries(TRAPS.map((trap) => [trap, () => { throw boom; }])));
const throwingFunctionProxy = new Proxy(function target() {}, { get() { throw boom; } });
const revoked = Proxy.revocable({}, {});
revoked.revoke();
const cyclic = {};
cyclic.self = cyclic;
const namedByNumber = Object.defineProperty(function () {}, 'name', { value: 42 });
const throwingName = Object.defineProperty(function () {}, 'name', { get() { throw boom; } });

// [label, value, expected error (an object for assert.throws or a predicate)]
const NOT_STRINGS = [
  ['undefined', undefined, conversion('Undefined')],
  ['null', null, conversion('Null')],
  ['zero', 0, conversion('Number 0 ')],
  ['negative zero', -0, conversion('Number 0 ')],
  ['a fraction', -1.5, conversion('Number -1.5 ')],
  ['NaN', NaN, conversion('Number NaN ')],
  ['Infinity', -Infinity, conversion('Number -Infinity ')],
  ['a huge number', 2 ** 64, conversion('Number 18446744073709552000 ')],
  ['an exponent', 1e21, conversion('Number 1e+21 ')],
  ['true', true, conversion('Boolean true ')],
  ['a BigInt', 2n ** 70n, conversion('Unknown')],
  ['a Symbol', Symbol('path'), conversion('Symbol')],
  ['an empty object', {}, conversion('Object {}')],
  ['a null-prototype object', Object.create(null), conversion('Object {}')],
  ['an object with non-ASCII text', { 'é': '😀\u0000' }, conversion('Object {"é":"😀\\u0000"}')],
  ['an array', [1, ['two'], null], conversion('Object [1,["two"],null]')],
  ['a boxed string', new String('old'), conversion('Object "old"')],
  ['a Date', new Date(0), conversion('Object "1970-01-01T00:00:00.000Z"')],
  ['a Float64Array', new Float64Array([1, 2]), conversion('Object {"0":1,"1":2}')],
  ['a URL-like object', { href: 'file:///old', protocol: 'file:' }, conversion('Object {"href":"file:///old","protocol":"file:"}')],
  ['a Map', new Map([[1, 2]]), conversion('Object {}')],
  ['an object with a huge description', { s: 'x'.repeat(1 << 20) },
    conversion(`Object {"s":"${'x'.repeat(256 - 'Object {"s":"'.length)}…`)],
  ['a named function', function oldPath() {}, conversion('function oldPath(..) ')],
  ['an arrow function', () => {}, conversion('function anonymous(..) ')],
  ['an async function', async function task() {}, conversion('function task(..) ')],
  ['a class', class Path {}, conversion('function Path(..) ')],
  ['a function named by a number', namedByNumber, conversion('Number 42 ')],
  ['a function whose name getter throws', throwingName, thrownAs(boom)],
  ['an object whose toJSON throws', { toJSON() { throw boom; } }, thrownAs(boom)],
  ['an object whose getter throws', { get path() { throw boom; } }, thrownAs(boom)],
  ['a Proxy whose traps throw', throwingTraps, thrownAs(boom)],
  ['a function Proxy whose traps throw', throwingFunctionProxy, thrownAs(boom)],
  ['a revoked Proxy', revoked.proxy, conversion('Object (revoked Proxy)')],
  ['a cyclic object', cyclic, conversion('Object (circular structure)')],
  ['an object holding a BigInt', { size: 1n }, conversion('Object (holds a BigInt)')],
  ['an object whose toJSON throws a string', { toJSON() { throw 'not an Error'; } },
    (error) => error instanceof Error && error.message === 'not an Error'],
];

const ENOENT = 'No such file or directory (os error 2)';
const ENAMETOOLONG = 'File name too long (os error 36)';
const TOO_LONG_NAME = onWindows ? ENOENT : ENAMETOOLONG;
const NUL = 'file name contained an unexpected NUL byte';

// Strings that name nothing: [label, string, the text a stat or open of it
// fails with, the text writing an output there fails with].
const STRINGS = [
  ['the empty string', '', ENOENT, 'Invalid file path'],
  // Windows takes a name above 255 characters and a long path of missing
  // directories for names that do not exist (ERROR_INVALID_NAME,
  // ERROR_PATH_NOT_FOUND); only a path beyond its 32767 is too long.
  ['a name above NAME_MAX', 'n'.repeat(300), TOO_LONG_NAME, TOO_LONG_NAME],
  ['a path above PATH_MAX', 'p/'.repeat(3000), TOO_LONG_NAME, TOO_LONG_NAME],
  ['a string of a million characters', 'm'.repeat(1 << 20), ENAMETOOLONG, ENAMETOOLONG],
  ['a NUL inside', 'in\u0000side', NUL, NUL],
  ['only a NUL', '\u0000', NUL, NUL],
  ['non-ASCII in a missing directory', 'ñø/é😀 ü\uD800', ENOENT, ENOENT],
];

// role of each position: 'old', 'new' or 'patch' is an input, 'output' is
// written; `prefix` is the text put before the path when it is missing.
const FUNCTIONS = [
  ['diffSync', [['old', 'Old file not found: '], ['new', 'New file not found: '], ['output']]],
  ['patchSync', [['old', 'Old file not found: '], ['output'], ['patch', 'Patch file not found: ']]],
  ['verifyPatchSync', [['old'], ['new'], ['patch']]],
  ['getPatchInfoSync', [['patch']]],
  ['getFileSizeSync', [['old']]],
  ['checkFileAccessSync', [['old', 'File not found: ']]],
  ['getCompressionRatioSync', [['old'], ['new'], ['patch']]],
  ['diff', [['old', 'Old file not found: '], ['new', 'New file not found: '], ['output']]],
  ['patch', [['old', 'Old file not found: '], ['output'], ['patch', 'Patch file not found: ']]],
  ['verifyPatch', [['old'], ['new'], ['patch']]],
];
const ASYNC = new Set(['diff', 'patch', 'verifyPatch']);

// Valid arguments: inputs by absolute path, outputs relative to the working
// directory, which must stay empty.
function validArgs(inputs, positions) {
  return positions.map(([role]) => (role === 'output' ? 'written-by-mistake' : inputs[role]));
}

function setUp(t) {
  const inputs = writeFiles(tempDir(t), { old: randomBytes(2000, 3), new: randomBytes(2100, 4) });
  inputs.patch = path.join(path.dirname(inputs.old), 'patch');
  bindelta.diffSync(inputs.old, inputs.new, inputs.patch);
  // Back first, then the directory goes: Windows removes no directory that
  // is a process's working directory.
  const previous = process.cwd();
  t.after(() => process.chdir(previous));
  const cwd = tempDir(t);
  process.chdir(cwd);
  return { inputs, cwd, inputsBefore: listDir(path.dirname(inputs.old)) };
}

function assertNothingWritten({ inputs, cwd, inputsBefore }, label) {
  assert.deepEqual(listDir(cwd), [], `${label}: the working directory`);
  assert.deepEqual(listDir(path.dirname(inputs.old)), inputsBefore, `${label}: the inputs`);
}

test('the valid arguments work, so every failure below comes from the value tested', async (t) => {
  const context = setUp(t);
  for (const [name, positions] of FUNCTIONS) {
    await bindelta[name](...validArgs(context.inputs, positions));
    fs.rmSync(path.join(context.cwd, 'written-by-mistake'), { force: true });
  }
  assertNothingWritten(context, 'valid calls');
});

test('a value that is not a string fails at every position of every function', (t) => {
  const context = setUp(t);
  for (const [name, positions] of FUNCTIONS) {
    positions.forEach((_, index) => {
      for (const [label, value, expected] of NOT_STRINGS) {
        const args = validArgs(context.inputs, positions);
        args[index] = value;
        const where = `${name} argument ${index + 1}, ${label}`;
        // The promise functions throw before any promise exists.
        assert.throws(() => bindelta[name](...args), expected, where);
      }
    });
  }
  assertNothingWritten(context, 'values that are not strings');
});

function expectedFailure([role, prefix], string, statText, outputText) {
  if (role === 'output') return outputText;
  // The path as the module received it: UTF-8, a lone surrogate as U+FFFD.
  return prefix === undefined ? statText : prefix + Buffer.from(string).toString();
}

test('a string that names nothing fails with the operation\'s text at every position', async (t) => {
  const context = setUp(t);
  for (const [name, positions] of FUNCTIONS) {
    for (let index = 0; index < positions.length; index++) {
      for (const [label, string, statText, outputText] of STRINGS) {
        const args = validArgs(context.inputs, positions);
        args[index] = string;
        const where = `${name} argument ${index + 1}, ${label}`;
        const message = expectedFailure(positions[index], string, statText, outputText);
        const expected = { code: 'GenericFailure', message };
        if (ASYNC.has(name)) await assert.rejects(bindelta[name](...args), expected, where);
        else assert.throws(() => bindelta[name](...args), expected, where);
        assertNothingWritten(context, where);
      }
    }
  }
});

test('extra arguments are never read', (t) => {
  const context = setUp(t);
  const trap = { toJSON() { throw new Error('an extra argument was read'); } };
  assert.equal(bindelta.getFileSizeSync(context.inputs.old, trap, trap), 2000);
  assert.equal(
    bindelta.verifyPatchSync(context.inputs.old, context.inputs.new, context.inputs.patch, undefined, trap), true);
  assertNothingWritten(context, 'extra arguments');
});
