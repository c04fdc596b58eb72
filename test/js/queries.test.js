'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { loadBindelta, tempDir, writeFiles, onWindows, skipOnWindows, skipUnderWine } = require('./helpers');

const bindelta = loadBindelta();

const ENOENT = { code: 'GenericFailure', message: 'No such file or directory (os error 2)' };
const NUL = { code: 'GenericFailure', message: 'file name contained an unexpected NUL byte' };

// Files of the given sizes, made sparse so that large ones cost nothing.
function sizedFiles(dir, sizes) {
  const paths = {};
  for (const [name, size] of Object.entries(sizes)) {
    paths[name] = path.join(dir, name);
    fs.writeFileSync(paths[name], '');
    fs.truncateSync(paths[name], size);
  }
  return paths;
}

// Runs a snippet in a fresh node process that has the addon as `bindelta`
// (loaded from `addon` when given); returns what it printed. `options` go
// to spawnSync (uid, cwd, ...).
function runChild(snippet, { addon, ...options } = {}) {
  const load = addon ? `require(${JSON.stringify(addon)})`
    : `require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta()`;
  const script = `const bindelta = ${load};\n${snippet}`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000, ...options });
  assert.equal(result.signal, null, `child was killed: ${result.stderr}`);
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim();
}

// The file of the addon this process loaded.
function loadedAddonFile() {
  return Object.keys(require.cache).find((file) => file.endsWith('.node') && require.cache[file].exports === bindelta);
}

test('getFileSizeSync reports what stat reports, links followed', { skip: skipUnderWine('a symbolic link that node.exe makes does not resolve') }, (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { empty: '', text: 'hello' });
  fs.symlinkSync(files.text, path.join(dir, 'link'));
  fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));

  assert.equal(bindelta.getFileSizeSync(files.empty), 0);
  assert.equal(bindelta.getFileSizeSync(files.text), 5);
  assert.equal(bindelta.getFileSizeSync(path.join(dir, 'link')), 5);
  assert.equal(bindelta.getFileSizeSync(dir), fs.statSync(dir).size);
  assert.throws(() => bindelta.getFileSizeSync(path.join(dir, 'dangling')), ENOENT);
  assert.throws(() => bindelta.getFileSizeSync(path.join(dir, 'missing')), ENOENT);
  assert.throws(() => bindelta.getFileSizeSync(path.join(files.text, 'below')), {
    code: 'GenericFailure', message: 'Not a directory (os error 20)',
  });
  assert.throws(() => bindelta.getFileSizeSync(`${files.text}\0tail`), NUL);
});

test('getFileSizeSync gives sizes above 2^32 exactly', (t) => {
  const size = 5 * 2 ** 32 + 3;
  const { big } = sizedFiles(tempDir(t), { big: size });
  assert.equal(bindelta.getFileSizeSync(big), size);
});

test('checkFileAccessSync passes a readable regular file and names the path otherwise', {
  skip: skipUnderWine('a symbolic link that node.exe makes does not resolve'),
}, (t) => {
  const dir = tempDir(t);
  const { file } = writeFiles(dir, { file: 'x' });
  fs.symlinkSync(file, path.join(dir, 'link'));
  fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
  fs.chmodSync(file, 0o400);  // write permission plays no part

  assert.equal(bindelta.checkFileAccessSync(file), undefined);
  assert.equal(bindelta.checkFileAccessSync(path.join(dir, 'link')), undefined);
  const cases = [
    [path.join(dir, 'missing'), 'File not found: '],
    [path.join(dir, 'dangling'), 'File not found: '],
    [`${file}\0`, 'File not found: '],
    ['', 'File not found: '],
    [dir, 'Path is not a file: '],
    [onWindows ? 'NUL' : '/dev/null', 'Path is not a file: '],
  ];
  for (const [target, prefix] of cases) {
    assert.throws(() => bindelta.checkFileAccessSync(target),
      { code: 'GenericFailure', message: prefix + target }, JSON.stringify(target));
  }
});

test('checkFileAccessSync never opens a FIFO', { skip: skipOnWindows('Windows has no FIFOs') }, (t) => {
  const fifo = path.join(tempDir(t), 'fifo');
  execFileSync('mkfifo', [fifo]);
  // Opening a FIFO with no writer blocks, so the call runs in a child that
  // is killed if it hangs.
  const message = runChild(`
    try { bindelta.checkFileAccessSync(${JSON.stringify(fifo)}); console.log('passed'); }
    catch (error) { console.log(error.message); }`);
  assert.equal(message, `Path is not a file: ${fifo}`);
});

test('checkFileAccessSync reports an unreadable file with the system text alone', { skip: skipOnWindows('Windows keeps no mode bits or owners beyond the read-only attribute') }, (t) => {
  const dir = tempDir(t);
  const { secret } = writeFiles(dir, { secret: 'x' });
  fs.chmodSync(secret, 0o200);
  const snippet = `
    try { bindelta.checkFileAccessSync(${JSON.stringify(secret)}); console.log('passed'); }
    catch (error) { console.log(JSON.stringify([error.code, error.message])); }`;
  let options = {};
  if (process.getuid() === 0) {
    // Root passes every permission check, so the call runs as nobody, with
    // a copy of the addon it can read wherever the checkout lives.
    options = { uid: 65534, gid: 65534, cwd: dir, addon: path.join(dir, 'bindelta.node') };
    fs.copyFileSync(loadedAddonFile(), options.addon);
    fs.chmodSync(dir, 0o755);
    const probe = spawnSync(process.execPath, ['-e', '0'], { uid: 65534, gid: 65534, cwd: dir });
    if (probe.status !== 0) return t.skip('node cannot run as an unprivileged user here');
  }
  assert.deepEqual(JSON.parse(runChild(snippet, options)),
    ['GenericFailure', 'Permission denied (os error 13)']);
});

test('getPatchInfoSync answers from the size alone', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { empty: '', text: 'not a patch at all' });
  const info = bindelta.getPatchInfoSync(files.text);
  assert.deepEqual(Object.keys(info), ['size', 'compressed']);
  assert.deepEqual(info, { size: 18, compressed: true });
  assert.deepEqual(bindelta.getPatchInfoSync(files.empty), { size: 0, compressed: true });
  assert.deepEqual(bindelta.getPatchInfoSync(dir), { size: fs.statSync(dir).size, compressed: true });
  assert.throws(() => bindelta.getPatchInfoSync(path.join(dir, 'missing')), ENOENT);
  assert.throws(() => bindelta.getPatchInfoSync('a\0b'), NUL);
});

test('getCompressionRatioSync relates the patch to old plus new', (t) => {
  const dir = tempDir(t);
  const cases = [
    [1000, 3000, 200, 5],
    [100, 100, 50, 25],
    [1, 2, 1, 33.33333333333333],
    [0, 0, 0, 0],
    [0, 0, 9, 0],
    [10, 10, 100, 500],
    [2 ** 32, 2 ** 32, 2 ** 31, 25],
  ];
  for (const [oldSize, newSize, patchSize, ratio] of cases) {
    const files = sizedFiles(dir, { old: oldSize, new: newSize, patch: patchSize });
    const result = bindelta.getCompressionRatioSync(files.old, files.new, files.patch);
    assert.deepEqual(Object.keys(result), ['oldSize', 'newSize', 'patchSize', 'ratio']);
    assert.deepEqual(result, { oldSize, newSize, patchSize, ratio }, JSON.stringify(result));
  }
});

test('getCompressionRatioSync fails with the text of the first path that fails', (t) => {
  const dir = tempDir(t);
  const { file } = writeFiles(dir, { file: 'x' });
  const missing = path.join(dir, 'missing');
  assert.throws(() => bindelta.getCompressionRatioSync(file, missing, 'nul\0'), ENOENT);
  assert.throws(() => bindelta.getCompressionRatioSync('nul\0', missing, missing), NUL);
  assert.throws(() => bindelta.getCompressionRatioSync(file, file, missing), ENOENT);
});
