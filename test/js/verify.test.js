'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadBindelta, tempDir, writeFiles, listDir, zstdFrame, WORKED } = require('./helpers');

const bindelta = loadBindelta();

const alphabet = WORKED.old;
const rebuilt = WORKED.new;
const workedPatch = zstdFrame(WORKED.stream);
const emptyPatch = zstdFrame('');

// Every file in dir with its content and modification time.
function snapshot(dir) {
  return listDir(dir).map((name) => {
    const file = path.join(dir, name);
    return [name, fs.statSync(file).mtimeMs, fs.readFileSync(file).toString('hex')];
  });
}

const verdicts = [
  ['the rebuilt file', workedPatch, rebuilt, true],
  ['one byte changed', workedPatch, `XXabcdefghijklmnoq`, false],
  ['one byte shorter', workedPatch, rebuilt.slice(0, -1), false],
  ['one byte longer', workedPatch, `${rebuilt}p`, false],
  ['an empty control stream against an empty file', emptyPatch, '', true],
  ['an empty control stream against a non-empty file', emptyPatch, 'x', false],
];

for (const [name, patch, newContent, verdict] of verdicts) {
  test(`verifies ${name} as ${verdict}`, (t) => {
    const dir = tempDir(t);
    const files = writeFiles(dir, { old: alphabet, new: newContent, patch });
    const before = snapshot(dir);
    assert.equal(bindelta.verifyPatchSync(files.old, files.new, files.patch), verdict);
    assert.deepEqual(snapshot(dir), before);
  });
}

test('failures are reported, never a false verdict, and change nothing', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, {
    old: alphabet, short: 'abcdefghijklmno', new: rebuilt, patch: workedPatch, empty: '', text: 'plain text',
  });
  const missing = path.join(dir, 'missing');
  const enoent = 'No such file or directory (os error 2)';
  const cases = [
    [files.short, files.new, files.patch, 'unexpected end of file'],
    [missing, files.new, files.patch, enoent],
    [files.old, missing, files.patch, enoent],
    [files.old, files.new, missing, enoent],
    [files.old, files.new, files.empty, 'incomplete frame'],
    [files.old, files.new, files.text, 'Unknown frame descriptor'],
    [dir, files.new, files.patch, 'Is a directory (os error 21)'],
  ];
  const before = snapshot(dir);
  for (const [oldPath, newPath, patchPath, message] of cases) {
    assert.throws(() => bindelta.verifyPatchSync(oldPath, newPath, patchPath), (error) => {
      assert.equal(error.message, message);
      assert.equal(error.code, 'GenericFailure');
      return true;
    });
  }
  assert.deepEqual(snapshot(dir), before);
});
