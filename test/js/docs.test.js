'use strict';
// The documentation holds true: its JavaScript examples run as written, the
// README's table names every export, and its links lead somewhere.
//
// docs/api.md: each complete program (a block whose first line is
// "// CommonJS ..." or "// ES module ...") runs as a file of that kind, and
// every other block, in order, as an ES module after
// `import bindelta from 'bindelta'`, in a directory holding the files they
// name. README.md: the updater (the block that begins "// updater.mjs")
// runs against a local server. A comment ending a console line gives text
// the output must hold.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { tempDir, writeFiles, randomBytes, listDir, onWindows } = require('./helpers');
const EXPORTS = require('../../src/addon/exports.json');

const root = path.resolve(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const jsBlocks = (file) => [...read(file).matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);

const apiBlocks = jsBlocks('docs/api.md');
const programs = apiBlocks.filter((block) => /^\/\/ (CommonJS|ES module)\b/.test(block));
const snippets = apiBlocks.filter((block) => !programs.includes(block));
const updaters = jsBlocks('README.md').filter((block) => block.startsWith('// updater.mjs'));

// What the examples load: the package as an application finds it.

const older = randomBytes(300000, 7);
const newer = Buffer.concat([older.subarray(0, 120000), Buffer.from('version 1.1'), older.subarray(120000)]);

// A directory where require('bindelta') and import 'bindelta' find this package.
function project(t, files) {
  const dir = tempDir(t, 'bindelta-docs-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  const installed = path.join(dir, 'node_modules', 'bindelta');
  // Windows links a directory only within its drive: there the package's
  // loading part is copied.
  if (onWindows) {
    for (const entry of ['package.json', 'index.js', 'index.mjs', 'src/addon/hand_stream_to_addon.js', 'prebuilds']) {
      fs.cpSync(path.join(root, entry), path.join(installed, entry), { recursive: true });
    }
  } else {
    fs.symlinkSync(root, installed);
  }
  writeFiles(dir, files);
  return dir;
}

// Runs source as the file name in dir; resolves with what it printed.
// Asynchronous, so that a server of this process can answer it.
async function runFile(dir, name, source) {
  fs.writeFileSync(path.join(dir, name), source);
  const child = spawn(process.execPath, [name], { cwd: dir });
  let output = '';
  child.stdout.on('data', (data) => (output += data));
  child.stderr.on('data', (data) => (output += data));
  const status = await new Promise((resolve, reject) => {
    child.on('error', reject).on('close', resolve);
  });
  assert.equal(status, 0, `${name}:\n${source}\n${output}`);
  for (const [, expected] of source.matchAll(/console\.\w+\(.*\/\/ (.+)$/gm)) {
    assert.ok(output.includes(expected), `${name} prints ${expected}:\n${output}`);
  }
  return output;
}

test('the API examples run as written', async (t) => {
  assert.deepEqual(programs.map((block) => block.split('\n')[0].split(' ')[1]).sort(), ['CommonJS', 'ES'],
    'one CommonJS and one ES module program');

  for (const program of programs) {
    const name = program.startsWith('// CommonJS') ? 'update.cjs' : 'update.mjs';
    await t.test(`the update program as ${name}`, async (t) => {
      const dir = project(t, { 'app-1.0.bin': older, 'app-1.1.bin': newer });
      assert.equal(await runFile(dir, name, program), '');
      assert.ok(fs.readFileSync(path.join(dir, 'app-1.1.bin')).equals(newer));
      assert.ok(fs.statSync(path.join(dir, 'app-1.0-to-1.1.patch')).size < newer.length / 10);
    });
  }

  await t.test('the function examples, in order', async (t) => {
    assert.ok(snippets.length >= 8, `${snippets.length} examples found`);
    const dir = project(t, { 'old.bin': older, 'new.bin': newer });
    for (const [i, snippet] of snippets.entries()) {
      await runFile(dir, `example${i}.mjs`, `import bindelta from 'bindelta';\n${snippet}`);
    }
    assert.ok(fs.readFileSync(path.join(dir, 'new.bin')).equals(newer));
  });
});

// A server of the updater's files; each name maps to the bodies of its
// successive requests (the last repeats). Resolves with the updater's base
// URL and the names requested, in order.
async function updateServer(t, files) {
  const requested = [];
  const server = http.createServer((request, response) => {
    const name = request.url.replace(/^\/app\//, '');
    requested.push(name);
    const bodies = files[name];
    if (!bodies) {
      response.writeHead(404).end('<html>Not Found</html>');
      return;
    }
    const body = bodies.length > 1 ? bodies.shift() : bodies[0];
    response.writeHead(200, { 'content-length': body.length }).end(body);
  });
  await new Promise((resolve) => {
    server.listen(0, '127.0.0.1', resolve);
  });
  t.after(() => server.close());
  return { base: `http://127.0.0.1:${server.address().port}/app/`, requested };
}

test('the README updater brings ./app up to date and runs it', { skip: onWindows && 'the app it runs is a shell script' }, async (t) => {
  assert.equal(updaters.length, 1, 'one updater in the README');
  const bindelta = require(root);
  const filler = randomBytes(20000, 11).toString('hex');
  const app = (version) => Buffer.from(`#!/bin/sh\n# ${filler}\necho "app ${version}"\n`);
  const work = tempDir(t, 'bindelta-docs-patch-');
  writeFiles(work, { 'app-1.0': app('1.0'), 'app-1.1': app('1.1') });
  bindelta.diffSync(path.join(work, 'app-1.0'), path.join(work, 'app-1.1'), path.join(work, 'update.patch'));
  const patch = fs.readFileSync(path.join(work, 'update.patch'));

  const cases = [
    { name: 'the patch applies', installed: '1.0', patches: [patch], requests: ['1.0-to-1.1.patch'] },
    { name: 'a download cut short is fetched again', installed: '1.0',
      patches: [patch.subarray(0, patch.length >> 1), patch], requests: ['1.0-to-1.1.patch', '1.0-to-1.1.patch'] },
    { name: 'a patch for another ./app: the full file', installed: '0.9', patches: [patch],
      requests: ['1.0-to-1.1.patch', 'app-1.1'] },
  ];
  for (const { name, installed, patches, requests } of cases) {
    await t.test(name, async (t) => {
      const server = await updateServer(t, { '1.0-to-1.1.patch': [...patches], 'app-1.1': [app('1.1')] });
      const dir = project(t, { app: app(installed) });
      fs.chmodSync(path.join(dir, 'app'), 0o755);
      const updater = updaters[0].replace('https://updates.example.com/app/', server.base);
      assert.notEqual(updater, updaters[0], 'the updater names its server');
      const output = await runFile(dir, 'updater.mjs', updater);
      assert.match(output, /^app 1\.1$/m);
      assert.deepEqual(server.requested, requests);
      assert.ok(fs.readFileSync(path.join(dir, 'app')).equals(app('1.1')));
      assert.equal(fs.statSync(path.join(dir, 'app')).mode & 0o777, 0o755);
      assert.deepEqual(listDir(dir), ['app', 'node_modules', 'updater.mjs'], 'no temporary file left');
    });
  }
});

test('the README names every export, and the API reference has a section for each', () => {
  const readme = read('README.md');
  const table = readme.slice(readme.indexOf('\n## API\n'), readme.indexOf('\n## Failure reasons\n'));
  const headings = read('docs/api.md').split('\n').filter((line) => line.startsWith('## '));
  for (const name of EXPORTS) {
    assert.ok(table.includes(`\`${name}\``), `the README's API table names ${name}`);
    assert.ok(headings.some((line) => line.includes(`\`${name}(`) || line.includes(`\`${name}\``)),
      `docs/api.md has a section for ${name}`);
  }
});

// GitHub's anchors: the heading's text in lower case, without punctuation,
// spaces as hyphens, a repeated one numbered.
function anchors(markdown) {
  const seen = new Map();
  const result = new Set();
  for (const [, heading] of withoutCode(markdown).matchAll(/^#{1,6} (.+)$/gm)) {
    const base = heading.trim().toLowerCase().replace(/[^\p{L}\p{N}\p{M} _-]/gu, '').replace(/ /g, '-');
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    result.add(count === 0 ? base : `${base}-${count}`);
  }
  return result;
}

function withoutCode(markdown) {
  return markdown.replace(/^```[\s\S]*?^```$/gm, '').replace(/`[^`\n]*`/g, (code) => code.replace(/[[\]()]/g, ''));
}

test('the links of the README and docs/ lead to a file and a heading there', () => {
  const files = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).map((name) => `docs/${name}`)];
  let links = 0;
  for (const file of files) {
    for (const [, target] of withoutCode(read(file)).matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      links++;
      const [linked, anchor] = target.split('#');
      const resolved = linked ? path.posix.join(path.posix.dirname(file), linked) : file;
      assert.ok(fs.existsSync(path.join(root, resolved)), `${file}: ${target} names no file`);
      if (anchor) assert.ok(anchors(read(resolved)).has(anchor), `${file}: ${target} names no heading of ${resolved}`);
    }
  }
  assert.ok(links > 20, `${links} links found`);
});
