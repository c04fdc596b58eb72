'use strict';
// index.d.ts and index.d.mts, checked by the TypeScript compiler: a program
// that uses every export type-checks, each deliberate misuse in wrong.ts is
// reported on its own line (and nothing else is), and a consumer's import
// and require each get their own declarations under every module
// resolution that reads package exports.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir, writeFiles } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const fixtures = path.join(__dirname, 'fixtures', 'types');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

function runTsc(args, cwd = root) {
  const result = spawnSync(process.execPath, [tsc, ...args, '--pretty', 'false'], { cwd, encoding: 'utf8' });
  assert.equal(result.error, undefined);
  return { status: result.status, output: result.stdout + result.stderr };
}

function typeCheck(project) {
  return runTsc(['-p', path.join(fixtures, project)]);
}

// A consumer of the installed package, from an ES module and from a
// CommonJS one; each line marked "error" must be rejected.
const CONSUMER = {
  'esm.mts': `import bindelta, { diff, type PatchInfo } from 'bindelta';
const info: PatchInfo = bindelta.getPatchInfoSync('old-to-new.patch');
export const written: Promise<void> = diff('old.bin', 'new.bin', 'old-to-new.patch');
export const bytes: number = info.size + bindelta.getFileSizeSync('new.bin');
export const missing = bindelta.diffAsync; // error
`,
  'cjs.cts': `import bindelta = require('bindelta');
import type { CompressionRatio } from 'bindelta';
const ratio: CompressionRatio = bindelta.getCompressionRatioSync('old.bin', 'new.bin', 'old-to-new.patch');
export const matches: Promise<boolean> = bindelta.verifyPatch('old.bin', 'new.bin', 'old-to-new.patch');
export const percent: number = ratio.ratio;
export const missing = bindelta.patchAsync; // error
`,
};
const RESOLUTIONS = [
  { moduleResolution: 'node16', module: 'node16' },
  { moduleResolution: 'nodenext', module: 'nodenext' },
  { moduleResolution: 'bundler', module: 'preserve' },
];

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

  await t.test('the declarations name exactly the runtime exports', async () => {
    const declared = [...fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8')
      .matchAll(/^export (?:function|class) (\w+)/gm)].map((match) => match[1]).sort();
    const { loadBindelta } = require('./helpers');
    assert.deepEqual(declared, Object.keys(loadBindelta()).sort());
    // index.d.mts re-exports all of index.d.ts, so index.mjs must name the same.
    const named = Object.keys(await import(path.join(root, 'index.mjs'))).filter((name) => name !== 'default');
    assert.deepEqual(named.sort(), declared);
  });

  await t.test('import and require each resolve to their own declarations and check', async (t) => {
    const project = tempDir(t, 'bindelta-types-');
    fs.mkdirSync(path.join(project, 'node_modules'));
    fs.symlinkSync(root, path.join(project, 'node_modules', 'bindelta'));
    writeFiles(project, CONSUMER);
    const marked = Object.entries(CONSUMER).flatMap(([file, text]) => text.split('\n')
      .flatMap((line, i) => (line.endsWith('// error') ? [`${file}(${i + 1}`] : [])));
    for (const { moduleResolution, module } of RESOLUTIONS) {
      const { output } = runTsc(['--noEmit', '--strict', '--target', 'es2022', '--types', '', '--module', module,
        '--moduleResolution', moduleResolution, '--explainFiles', ...Object.keys(CONSUMER)], project);
      const errors = [...output.matchAll(/^(\S+\.[cm]ts\(\d+),\d+\): error/gm)].map((match) => match[1]);
      assert.deepEqual(errors.sort(), marked.sort(), `${moduleResolution}:\n${output}`);
      // --explainFiles names, under each declaration file, who imported it.
      const importers = (declarations) => new RegExp(`index\\.${declarations}\\n(?:\\s+.*\\n)*?\\s+Imported via 'bindelta' from file '(\\w+\\.[cm]ts)'`).exec(output)?.[1];
      assert.equal(importers('d\\.mts'), 'esm.mts', `${moduleResolution}: import gets index.d.mts\n${output}`);
      assert.equal(importers('d\\.ts'), 'cjs.cts', `${moduleResolution}: require gets index.d.ts\n${output}`);
    }
  });
});
