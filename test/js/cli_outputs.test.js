'use strict';
// The command refuses to destroy a file it was not handed: an output that
// is one of its inputs, or an existing file without -f.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir, writeFiles, randomBytes, listDir } = require('./helpers');

const cli = path.resolve(__dirname, '..', '..', 'bin', 'bindelta.js');

function run(args) {
  const result = spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8' });
  assert.equal(result.error, undefined);
  return result;
}

test('outputs that would destroy a file are refused with exit 2', (t) => {
  const dir = tempDir(t);
  const old = randomBytes(20_000, 1);
  const next = Buffer.concat([old, Buffer.from('appended')]);
  const files = writeFiles(dir, { old, new: next, existing: 'keep me' });
  const at = (name) => path.join(dir, name);
  assert.equal(run(['diff', files.old, files.new, at('patch')]).status, 0);
  fs.symlinkSync('old', at('old-link'));
  fs.linkSync(files.new, at('new-hardlink'));
  const before = new Map(listDir(dir).map((name) => [name, fs.readFileSync(at(name))]));

  const refused = [
    [['diff', files.old, files.new, files.old], `PATCH ${files.old} is the same file as OLD ${files.old}`],
    [['diff', '-f', files.old, files.new, files.new], `PATCH ${files.new} is the same file as NEW ${files.new}`],
    [['diff', files.old, files.new, at('old-link')], `PATCH ${at('old-link')} is the same file as OLD ${files.old}`],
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
  assert.equal(run(['patch', files.app, files.app, patch]).status, 0);
  assert.deepEqual(fs.readFileSync(files.app), next);
  // A device is written, and stdout carries the patch alone, the summary going to stderr.
  // (spawnSync's own stdout is a socket, which no path opens: the shell makes the pipe.)
  assert.equal(run(['diff', files.old, files.new, '/dev/null']).status, 0);
  const piped = spawnSync('bash', ['-c', 'set -o pipefail; "$0" "$1" diff "$2" "$3" /dev/stdout | cat', process.execPath, cli,
    files.old, files.new]);
  assert.equal(piped.status, 0, String(piped.stderr));
  assert.deepEqual(piped.stdout, expected);
  assert.match(String(piped.stderr), /^diff: old /);
});
