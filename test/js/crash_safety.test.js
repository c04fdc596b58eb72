'use strict';
// A process killed while it writes an output never leaves a partial file
// at the output path: the path holds its previous content or the complete
// new content. The temporary file beside it has no name while it is
// written; the only possible leftover is a named ".bsdiff_" temporary file
// (where the file system has no unnamed files, or in the instant between
// naming and renaming), which the next write into the directory removes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, zeroRunPatch, onWindows, skipOnWindows } = require('./helpers');

const bindelta = loadBindelta();
const KILLS = 30;

// Writes `ready` once the module is loaded, then runs `operation` on the
// given paths forever, alternating between the two inputs so that every
// completed run replaces the output with other content.
const CHILD = `
const { loadBindelta } = require(process.argv[1]);
const bindelta = loadBindelta();
const [operation, a, b, c, d] = process.argv.slice(2);
process.stdout.write('ready');
for (;;) {
  if (operation === 'patch') {
    bindelta.patchSync(a, d, b);
    bindelta.patchSync(a, d, c);
  } else {
    bindelta.diffSync(a, b, d);
    bindelta.diffSync(a, c, d);
  }
}`;

// Starts the child and kills it with SIGKILL `delay` ms after it is ready.
function runAndKill(args, delay) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', CHILD, require.resolve('./helpers'), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdout.once('data', () => setTimeout(() => child.kill('SIGKILL'), delay));
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      if (signal === 'SIGKILL') resolve();
      else reject(new Error(`the child ended by itself (${code}): ${stderr}`));
    });
  });
}

// Kills the child KILLS times at random moments; after each kill the output
// must be one of `allowed`, and leftovers must be temporary files of the
// output, which the next write into the directory removes.
async function killRepeatedly(t, dir, args, output, allowed, maxDelay) {
  const known = new Set(fs.readdirSync(dir));
  // Windows names a temporary file with no mark of its process: there the
  // writer's open handle tells a live one.
  const mark = onWindows ? '' : '[0-9]+-[0-9a-f]{16}\\.';
  const temporary = new RegExp(`^\\.bsdiff_${path.basename(output)}\\.${mark}[0-9a-f]{16}$`);
  const sweeper = path.join(dir, 'sweeper');
  let interrupted = 0;
  for (let kill = 0; kill < KILLS; kill++) {
    const delay = Math.floor(Math.random() * maxDelay);
    await runAndKill(args, delay);
    const content = fs.readFileSync(output);
    assert.ok(allowed.some((candidate) => content.equals(candidate)),
      `kill ${kill} after ${delay} ms left ${content.length} bytes that are neither old nor new content`);
    const leftovers = fs.readdirSync(dir).filter((name) => !known.has(name));
    for (const name of leftovers) assert.match(name, temporary, `kill ${kill} left an unexpected file`);
    if (leftovers.length > 0) {
      interrupted++;
      bindelta.diffSync(output, output, sweeper);
      fs.rmSync(sweeper);
      assert.deepEqual(fs.readdirSync(dir).filter((name) => !known.has(name)), [], 'the next write left them');
    }
  }
  t.diagnostic(`${interrupted} of ${KILLS} kills landed while a temporary file existed`);
}

test('patchSync killed at random moments leaves old or complete new content', async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(4 << 20, 31);
  const first = Buffer.from(old);
  const second = Buffer.from(old);
  for (let i = 0; i < old.length; i += 65536) {
    first[i] ^= 1;
    second[i + 7] ^= 2;
  }
  const files = writeFiles(dir, { old, first, second, out: 'previous content' });
  const patches = [path.join(dir, 'first.patch'), path.join(dir, 'second.patch')];
  bindelta.diffSync(files.old, files.first, patches[0]);
  bindelta.diffSync(files.old, files.second, patches[1]);
  await killRepeatedly(t, dir, ['patch', files.old, ...patches, files.out], files.out,
    [Buffer.from('previous content'), first, second], 60);
});

test('diffSync killed at random moments leaves old or complete new content', async (t) => {
  const dir = tempDir(t);
  // New content unlike the old, so that each patch is about 1 MB.
  const files = writeFiles(dir, { old: randomBytes(32 << 10, 41), first: randomBytes(1 << 20, 42),
    second: randomBytes(1 << 20, 43), out: 'previous content' });
  const expected = [];
  for (const input of [files.first, files.second]) {
    const patch = path.join(dir, 'reference.patch');
    bindelta.diffSync(files.old, input, patch);
    expected.push(fs.readFileSync(patch));
    fs.rmSync(patch);
  }
  const started = Date.now();
  bindelta.diffSync(files.old, files.first, path.join(dir, 'timing.patch'));
  const oneDiff = Date.now() - started;
  fs.rmSync(path.join(dir, 'timing.patch'));
  await killRepeatedly(t, dir, ['diff', files.old, files.first, files.second, files.out], files.out,
    [Buffer.from('previous content'), ...expected], Math.min(1.5 * oneDiff + 10, 600));
});

// The temporary file has no name while it is written: a process killed in
// the middle of a long write leaves nothing at all.
test('a process killed in the middle of writing an output leaves nothing behind', {
  skip: skipOnWindows('Windows has no unnamed files: a killed process leaves its named temporary file'),
}, async (t) => {
  const dir = tempDir(t);
  writeFiles(dir, { old: '', 'long.patch': zeroRunPatch(0, 1 << 30), out: 'previous content' });
  const before = listDir(dir);
  const script = `
    const bindelta = require(process.argv[1]).loadBindelta();
    let told = false;
    bindelta.patch(process.argv[2], process.argv[3], process.argv[4], { onProgress({ phase, completed }) {
      if (phase === 'applying' && completed > 0 && !told) told = process.stdout.write('writing');
    } });`;
  const child = spawn(process.execPath, ['-e', script, require.resolve('./helpers'), path.join(dir, 'old'),
    path.join(dir, 'out'), path.join(dir, 'long.patch')], { stdio: ['ignore', 'pipe', 'inherit'] });
  child.stdout.once('data', () => child.kill('SIGKILL'));
  const [, signal] = await new Promise((resolve) => {
    child.on('exit', (...outcome) => resolve(outcome));
  });
  assert.equal(signal, 'SIGKILL', 'the patch ended before the kill');
  assert.deepEqual(listDir(dir), before);
  assert.equal(fs.readFileSync(path.join(dir, 'out'), 'utf8'), 'previous content');
});
