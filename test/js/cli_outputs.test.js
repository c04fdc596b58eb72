'use strict';
// Where the command's outputs go: it refuses to destroy a file it was not
// handed (an output that is one of its inputs, or an existing file without
// -f), writes devices, pipes and standard output (`-`) as they are, and
// tells the true size of what it wrote there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  loadBindelta, tempDir, writeFiles, randomBytes, listDir, onWindows, skipOnWindows, skipUnderWine, IN_PLACE,
} = require('./helpers');

// Under wine a symbolic link that node.exe makes does not resolve, and a
// file another handle holds open cannot be replaced: those cases are left out there.
const linksResolve = !skipUnderWine('links');
const inPlaceWorks = !skipUnderWine(IN_PLACE);

const bindelta = loadBindelta();
const cli = path.resolve(__dirname, '..', '..', 'bin', 'bindelta.js');

// Standard input is `input` (a socket, as spawnSync makes it), empty without it.
function run(args, { input = '', env = {} } = {}) {
  const result = spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8', input, env: { ...process.env, ...env } });
  assert.equal(result.error, undefined);
  return result;
}

// A summary line without its time, which differs from run to run.
const untimed = (summary) => summary.replace(/ in [\d.]+ m?s\n$/, '');

test('outputs that would destroy a file are refused with exit 2', (t) => {
  const dir = tempDir(t);
  const old = randomBytes(20_000, 1);
  const next = Buffer.concat([old, Buffer.from('appended')]);
  const files = writeFiles(dir, { old, new: next, existing: 'keep me' });
  const at = (name) => path.join(dir, name);
  assert.equal(run(['diff', files.old, files.new, at('patch')]).status, 0);
  if (linksResolve) fs.symlinkSync('old', at('old-link'));
  fs.linkSync(files.new, at('new-hardlink'));
  const before = new Map(listDir(dir).map((name) => [name, fs.readFileSync(at(name))]));

  const refused = [
    [['diff', files.old, files.new, files.old], `PATCH ${files.old} is the same file as OLD ${files.old}`],
    [['diff', '-f', files.old, files.new, files.new], `PATCH ${files.new} is the same file as NEW ${files.new}`],
    ...linksResolve ? [[['diff', files.old, files.new, at('old-link')], `PATCH ${at('old-link')} is the same file as OLD ${files.old}`]] : [],
    [['diff', '--force', files.old, files.new, at('new-hardlink')],
      `PATCH ${at('new-hardlink')} is the same file as NEW ${files.new}`],
    [['patch', '-f', files.old, at('patch'), at('patch')], `NEW ${at('patch')} is the same file as PATCH ${at('patch')}`],
  ];
  for (const [args, reason] of refused) {
    const { status, stdout, stderr } = run(args);
    assert.deepEqual({ status, stdout, stderr }, {
      status: 2, stdout: '', stderr: `bindelta: ${reason}; refusing to overwrite an input\n`,
    });
  }
  for (const [args, name] of [[['diff', files.old, files.new, files.existing], 'PATCH'],
    [['patch', files.old, files.existing, at('patch')], 'NEW']]) {
    const { status, stderr } = run(args);
    assert.equal(status, 2);
    assert.equal(stderr, `bindelta: ${name} ${files.existing} already exists; use -f to replace it\n`);
  }
  for (const [name, content] of before) assert.deepEqual(fs.readFileSync(at(name)), content, name);
});

test('what needs no -f, and what -f allows', (t) => {
  const dir = tempDir(t);
  const old = randomBytes(20_000, 2);
  const next = Buffer.concat([Buffer.from('prefix'), old]);
  const files = writeFiles(dir, { old, new: next, existing: 'replace me', app: old });
  const patch = path.join(dir, 'patch');
  assert.equal(run(['diff', files.old, files.new, patch]).status, 0);
  const expected = fs.readFileSync(patch);

  assert.equal(run(['diff', '-f', files.old, files.new, files.existing]).status, 0);
  assert.deepEqual(fs.readFileSync(files.existing), expected);
  // The update in place.
  if (inPlaceWorks) {
    assert.equal(run(['patch', files.app, files.app, patch]).status, 0);
    assert.deepEqual(fs.readFileSync(files.app), next);
  }
  // A device is written, and stdout carries the patch alone, the summary going to stderr.
  // (spawnSync's own stdout is a socket, which no path opens: the shell makes the pipe.)
  assert.equal(run(['diff', files.old, files.new, onWindows ? 'NUL' : '/dev/null']).status, 0);
  // A shell pipe to /dev/stdout: a Linux thing.
  if (onWindows) return;
  const piped = spawnSync('bash', ['-c', 'set -o pipefail; "$0" "$1" diff "$2" "$3" /dev/stdout | cat', process.execPath, cli,
    files.old, files.new]);
  assert.equal(piped.status, 0, String(piped.stderr));
  assert.deepEqual(piped.stdout, expected);
  assert.match(String(piped.stderr), /^diff: old /);
});

test('- is standard input or standard output; the summary tells the sizes of what was read and written', {
  skip: skipOnWindows('standard output is caught through a FIFO (mkfifo)'),
}, async (t) => {
  const dir = tempDir(t);
  const tmp = tempDir(t);
  const old = randomBytes(200_000, 3);
  const next = Buffer.concat([old.subarray(0, 90_000), randomBytes(5_000, 4), old.subarray(90_000)]);
  const expected = bindelta.diffBufferSync(old, next);
  const files = writeFiles(dir, { old, new: next, patch: expected });
  const out = path.join(dir, 'out');
  // What each command says with files for its operands.
  const reference = {
    diff: run(['diff', files.old, files.new, out]).stdout,
    patch: run(['patch', '-f', files.old, out, files.patch]).stdout,
    verify: run(['verify', files.old, files.new, files.patch]).stdout,
    mismatch: run(['verify', files.old, files.old, files.patch]).stdout,
  };
  fs.rmSync(out);
  const cases = [
    { args: ['diff', files.old, files.new, '-'], stdout: expected, summary: reference.diff },
    { args: ['diff', '-', files.new, out], input: old, written: expected, summary: reference.diff },
    { args: ['diff', files.old, '-', out], input: next, written: expected, summary: reference.diff },
    { args: ['diff', files.old, files.new, '/dev/null'], summary: reference.diff },
    { args: ['patch', files.old, '-', files.patch], stdout: next, summary: reference.patch },
    { args: ['patch', files.old, out, '-'], input: expected, written: next, summary: reference.patch },
    { args: ['patch', files.old, '/dev/null', files.patch], summary: reference.patch },
    { args: ['verify', files.old, '-', files.patch], input: next, summary: reference.verify },
    { args: ['verify', files.old, '-', files.patch], input: old, status: 1, summary: reference.mismatch },
  ];
  for (const { args, input, stdout, written, summary, status = 0 } of cases) {
    await t.test(args.join(' ').replaceAll(dir, '.'), () => {
      const result = spawnSync(process.execPath, [cli, ...args], { input, env: { ...process.env, TMPDIR: tmp } });
      assert.equal(result.status, status, String(result.stderr));
      // The summary goes to stderr when stdout carries the output.
      const [shown, quiet] = stdout ? [result.stderr, result.stdout] : [result.stdout, result.stderr];
      assert.equal(untimed(String(shown)), untimed(summary));
      if (stdout) assert.deepEqual(quiet, stdout);
      else assert.equal(String(quiet), '');
      if (written) assert.deepEqual(fs.readFileSync(out), written);
      fs.rmSync(out, { force: true });
      assert.deepEqual(listDir(dir), ['new', 'old', 'patch']);
      assert.deepEqual(listDir(tmp), []);
    });
  }
});

test('standard output is written where it stands: a file open for appending is appended to, not replaced', {
  skip: skipOnWindows('the file is opened for appending by bash'),
}, (t) => {
  const dir = tempDir(t);
  const old = randomBytes(20_000, 5);
  const next = Buffer.concat([old, Buffer.from('appended')]);
  const files = writeFiles(dir, { old, patch: bindelta.diffBufferSync(old, next), log: 'earlier lines\n' });
  const before = fs.statSync(files.log).ino;
  for (const output of ['-', '/dev/stdout']) {
    const appended = spawnSync('bash', ['-c', '"$0" "$1" patch "$2" "$3" "$4" >> "$5"', process.execPath, cli,
      files.old, output, files.patch, files.log], { encoding: 'utf8' });
    assert.equal(appended.status, 0, appended.stderr);
    assert.match(appended.stderr, /^patch: old 19\.5 KiB, patch .* -> new 19\.5 KiB /);
  }
  assert.equal(fs.statSync(files.log).ino, before);
  assert.deepEqual(fs.readFileSync(files.log), Buffer.concat([Buffer.from('earlier lines\n'), next, next]));
});

test('an output to standard output that cannot be written fails, naming it', { skip: !fs.existsSync('/dev/full') && 'no /dev/full' },
  (t) => {
    const dir = tempDir(t);
    const files = writeFiles(dir, { old: randomBytes(20_000, 6), new: randomBytes(20_000, 7) });
    const full = fs.openSync('/dev/full', 'w');
    t.after(() => fs.closeSync(full));
    const result = spawnSync(process.execPath, [cli, 'diff', files.old, files.new, '-'],
      { encoding: 'utf8', stdio: ['ignore', full, 'pipe'] });
    assert.equal(result.stderr, 'bindelta: cannot write to standard output: ENOSPC: no space left on device, write\n');
    assert.equal(result.status, 2);
    assert.deepEqual(listDir(dir), ['new', 'old']);
  });
