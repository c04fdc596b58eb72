'use strict';
// What a program can act on in a failure: `code` and `message` as always,
// and for a failed system call `errno`, `syscall` and `path`, as on Node's
// own fs errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, errorOf, errnoOf, skipOnWindows } = require('./helpers');

const bindelta = loadBindelta();

function details(error) {
  return { code: error.code, message: error.message, errno: error.errno, syscall: error.syscall, path: error.path };
}

test('system call failures carry errno, syscall and path', async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: randomBytes(5000, 1), new: randomBytes(5000, 2) });
  const missing = path.join(dir, 'missing');
  const outputDir = path.join(dir, 'taken');
  fs.mkdirSync(outputDir);
  bindelta.diffSync(files.old, files.new, path.join(dir, 'patch'));
  const noDir = path.join(dir, 'no-dir', 'out');
  const cases = [
    { name: 'a missing input', call: () => bindelta.diffSync(missing, files.new, noDir),
      expected: { message: `Old file not found: ${missing}`, errno: errnoOf('ENOENT'), syscall: 'stat', path: missing } },
    { name: 'an output in a missing directory', call: () => bindelta.patchSync(files.old, noDir, path.join(dir, 'patch')),
      expected: { message: 'No such file or directory (os error 2)', errno: errnoOf('ENOENT'), syscall: 'open', path: noDir } },
    { name: 'an output that is a directory', call: () => bindelta.diffSync(files.old, files.new, outputDir),
      expected: { message: 'Is a directory (os error 21)', errno: errnoOf('EISDIR'), syscall: 'open', path: outputDir } },
    { name: 'a missing file for a query', call: () => bindelta.getFileSizeSync(missing),
      expected: { message: 'No such file or directory (os error 2)', errno: errnoOf('ENOENT'), syscall: 'stat', path: missing } },
  ];
  for (const { name, call, expected } of cases) {
    await t.test(name, () => assert.deepEqual(details(errorOf(call)), { code: 'GenericFailure', ...expected }));
  }
  await t.test('the promise forms reject with the same details', async () => {
    await assert.rejects(bindelta.diff(files.old, files.new, outputDir),
      (error) => assert.deepEqual(details(error), details(errorOf(cases[2].call))) ?? true);
  });
  await t.test('failures of no system call carry none', () => {
    const error = errorOf(() => bindelta.patchSync(files.old, path.join(dir, 'out'), files.new));
    assert.equal(error.message, 'Unknown frame descriptor');
    for (const key of ['errno', 'syscall', 'path']) assert.equal(key in error, false, key);
    assert.equal('errno' in errorOf(() => bindelta.checkFileAccessSync(dir)), false);
  });
  assert.deepEqual(listDir(dir), ['new', 'old', 'patch', 'taken']);
});

// Root opens any file, so the refusal is shown by a process that runs as
// nobody (which root can start); another user cannot start one.
test('a file that may not be read fails with EACCES and its path', { skip: skipOnWindows('Windows keeps no mode bits or owners beyond the read-only attribute') }, (t) => {
  const dir = tempDir(t);
  fs.chmodSync(dir, 0o755);
  const { locked } = writeFiles(dir, { locked: 'secret' });
  fs.chmodSync(locked, 0o000);
  const helpers = JSON.stringify(require.resolve('./helpers'));
  const script = `try { require(${helpers}).loadBindelta().checkFileAccessSync(${JSON.stringify(locked)}); }
    catch (e) { process.stdout.write(JSON.stringify({ code: e.code, message: e.message, errno: e.errno, syscall: e.syscall, path: e.path })); }`;
  const asNobody = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', ...asNobody });
  if (result.error?.code === 'EPERM') {
    t.skip('cannot start a process as another user');
    return;
  }
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { code: 'GenericFailure', message: 'Permission denied (os error 13)',
    errno: errnoOf('EACCES'), syscall: 'open', path: locked });
});
