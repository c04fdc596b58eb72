'use strict';
// index.d.ts, checked by the TypeScript compiler: a program that uses every
// export type-checks, and each deliberate misuse in wrong.ts is reported on
// its own line (and nothing else is).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const fixtures = path.join(__dirname, 'fixtures', 'types');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

function typeCheck(project) {
  const result = spawnSync(process.execPath, [tsc, '-p', path.join(fixtures, project), '--pretty', 'false'],
    { cwd: root, encoding: 'utf8' });
  assert.equal(result.error, undefined);
  return { status: result.status, output: result.stdout + result.stderr };
}

test('type declarations', { skip: !fs.existsSync(tsc) && 'typescript is not installed (npm install)' }, async (t) => {
  await t.test('a program using every function, class and result type checks cleanly', () => {
    const { status, output } = typeCheck('tsconfig.json');
    assert.equal(status, 0, output);
  });

  await t.test('every wrong call is rejected, on exactly the marked lines', () => {
    const lines = fs.readFileSync(path.join(fixtures, 'wrong.ts'), 'utf8').split('\n');
    const marked = lines.flatMap((line, i) => (line.endsWith('// error') ? [i + 1] : []));
    assert.notEqual(marked.length, 0);
    const { status, output } = typeCheck('tsconfig.wrong.json');
    assert.notEqual(status, 0);
    const reported = [...output.matchAll(/wrong\.ts\((\d+),\d+\): error TS\d+/g)].map((match) => Number(match[1]));
    assert.deepEqual([...new Set(reported)].sort((a, b) => a - b), marked, output);
  });

  await t.test('the declarations name exactly the runtime exports', () => {
    const declared = [...fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8')
      .matchAll(/^export (?:function|class) (\w+)/gm)].map((match) => match[1]);
    const { loadBindelta } = require('./helpers');
    assert.deepEqual(declared.sort(), Object.keys(loadBindelta()).sort());
  });
});
