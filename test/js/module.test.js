'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadBindelta } = require('./helpers');

const bindelta = loadBindelta();

test('exports the ten functions and three task classes in order', () => {
  assert.deepEqual(Object.keys(bindelta), [
    'diffSync', 'patchSync', 'verifyPatchSync', 'getPatchInfoSync', 'getFileSizeSync',
    'checkFileAccessSync', 'getCompressionRatioSync', 'diff', 'patch', 'verifyPatch',
    'DiffTask', 'PatchTask', 'VerifyPatchTask',
  ]);
  for (const [key, value] of Object.entries(bindelta)) assert.equal(value.name, key);
});
