'use strict';
// The JavaScript examples of README.md run as written: each complete program
// (a block whose first line is "// CommonJS ..." or "// ES module ...") as a
// file of that kind, and every other block, in order, as an ES module after
// `import bindelta from 'bindelta'`, in a directory holding the files they
// name. A comment ending a console line gives text the output must hold.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir, writeFiles, randomBytes, onWindows } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const blocks = [...fs.readFileSync(path.join(root, 'README.md'), 'utf8').matchAll(/^```js\n([\s\S]*?)^```$/gm)]
  .map((match) => match[1]);
const programs = blocks.filter((block) => /^\/\/ (CommonJS|ES module)\b/.test(block));
const snippets = blocks.filter((block) => !programs.includes(block));

const older = randomBytes(300000, 7);
const newer = Buffer.concat([older.subarray(0, 120000), Buffer.from('version 1.1'), older.subarray(120000)]);

// A directory where require('bindelta') and import 'bindelta' find this package.
function project(t, files) {
  const dir = tempDir(t, 'bindelta-readme-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  const installed = path.join(dir, 'node_modules', 'bindelta');
  // Windows links a directory only within its drive: there the package's
  // loading part is copied.
  if (onWindows) {
    for (const entry of ['package.json', 'index.js', 'index.mjs', 'prebuilds']) {
      fs.cpSync(path.join(root, entry), path.join(installed, entry), { recursive: true });
    }
  } else {
    fs.symlinkSync(root, installed);
  }
  writeFiles(dir, files);
  return dir;
}

function runFile(dir, name, source) {
  fs.writeFileSync(path.join(dir, name), source);
  const result = spawnSync(process.execPath, [name], { cwd: dir, encoding: 'utf8' });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, `${name}:\n${source}\n${result.stdout}${result.stderr}`);
  const output = result.stdout + result.stderr;
  for (const [, expected] of source.matchAll(/console\.\w+\(.*\/\/ (.+)$/gm)) {
    assert.ok(output.includes(expected), `${name} prints ${expected}:\n${output}`);
  }
  return output;
}

test('the README examples run as written', async (t) => {
  assert.deepEqual(programs.map((block) => block.split('\n')[0].split(' ')[1]).sort(), ['CommonJS', 'ES'],
    'one CommonJS and one ES module program');

  for (const program of programs) {
    const name = program.startsWith('// CommonJS') ? 'update.cjs' : 'update.mjs';
    await t.test(`the update program as ${name}`, (t) => {
      const dir = project(t, { 'app-1.0.bin': older, 'app-1.1.bin': newer });
      assert.equal(runFile(dir, name, program), '');
      assert.ok(fs.readFileSync(path.join(dir, 'app-1.1.bin')).equals(newer));
      assert.ok(fs.statSync(path.join(dir, 'app-1.0-to-1.1.patch')).size < newer.length / 10);
    });
  }

  await t.test('the function examples, in order', (t) => {
    assert.ok(snippets.length >= 8, `${snippets.length} examples found`);
    const dir = project(t, { 'old.bin': older, 'new.bin': newer });
    snippets.forEach((snippet, i) => runFile(dir, `example${i}.mjs`, `import bindelta from 'bindelta';\n${snippet}`));
    assert.ok(fs.readFileSync(path.join(dir, 'new.bin')).equals(newer));
  });
});
