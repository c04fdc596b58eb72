'use strict';
// Descriptors and memory: thousands of calls, failing and succeeding, leave
// none behind, and memory that cannot be had is "out of memory", never an
// abort of the host process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  tempDir, writeFiles, randomBytes, listDir, entry, frameOfBlocks, zstdFrame, underAddressSanitizer, skipOnWindows,
} = require('./helpers');

// Each child runs through bash, under ulimit -v, and reads /proc/self (its
// descriptors, its threads).
const linuxChild = { skip: skipOnWindows('the children run through bash, read /proc/self and run under ulimit -v') };

const helpers = require.resolve('./helpers');

// Runs `body` in a fresh node process with `bindelta` loaded; returns its
// parsed JSON output. `limitKiB` caps the address space (ulimit -v).
function runChild(body, { limitKiB, args = [] } = {}) {
  const script = `const bindelta = require(${JSON.stringify(helpers)}).loadBindelta();\n${body}`;
  const node = [process.execPath, ...args, '-e', script].map((word) => `'${word.replace(/'/g, "'\\''")}'`).join(' ');
  const command = limitKiB ? `ulimit -v ${limitKiB} && exec ${node}` : `exec ${node}`;
  const result = spawnSync('bash', ['-c', command], { encoding: 'utf8', timeout: 120000 });
  assert.equal(result.signal, null, `the child was killed: ${result.stderr}`);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

// Many diffs that each ask for 8 threads, 16 of them at once on the worker
// pool, share the process's budget: together they never start more
// threads than it holds. The inputs are large enough for the sort's team
// and the search's look-ahead workers (an old side below the size whose
// sort runs on a thread of its own).
test('concurrent diffs with threads: 8 never start more threads than the process budget', linuxChild, () => {
  const { budget, idle, most } = runChild(`
    process.env.UV_THREADPOOL_SIZE = '16';
    const fs = require('fs');
    const { randomBytes } = require(${JSON.stringify(helpers)});
    const old = randomBytes(512 << 10, 3);
    const next = Buffer.concat([old, old, old]);
    for (let i = 0; i < next.length; i += 4099) next[i] ^= 1;
    const tasks = () => fs.readdirSync('/proc/self/task').length;
    (async () => {
      await bindelta.diffBuffer(Buffer.from('a'), Buffer.from('b'));  // the pool's threads start
      const idle = tasks();
      let most = idle;
      const watch = setInterval(() => { most = Math.max(most, tasks()); }, 1);
      await Promise.all(Array.from({ length: 48 }, () => bindelta.diffBuffer(old, next, { threads: 8 })));
      clearInterval(watch);
      const budget = Math.min(require('os').availableParallelism(), 8);
      process.stdout.write(JSON.stringify({ budget, idle, most }));
    })();`);
  assert.ok(most - idle <= budget, `${most - idle} threads started beside the ${idle} idle ones, budget ${budget}`);
});

// One zstd frame without content size, window 128 KiB: `head` as a raw
// block, then `repeat` RLE blocks of 128 KiB of one byte each. A few bytes
// per 128 KiB of content, so a small file decodes to gigabytes.
function expandingFrame(head, repeat) {
  return frameOfBlocks([head, ...Array.from({ length: repeat }, () => ({ rle: 0x41, size: 128 * 1024 }))]);
}

test('thousands of calls of every function leave no descriptor and no memory behind', linuxChild, (t) => {
  const dir = tempDir(t);
  const old = randomBytes(4096, 51);
  const next = Buffer.concat([old.subarray(0, 3000), Buffer.from('changed'), old.subarray(2000)]);
  writeFiles(dir, {
    old, next,
    text: 'not a patch',
    cut: zstdFrame('').subarray(0, 5),
    windowed: zstdFrame('', 28),
  });
  const { fdsBefore, fdsAfter, warm, end, elapsed } = runChild(`
    const dir = ${JSON.stringify(dir)};
    const p = (name) => dir + '/' + name;
    const fds = () => require('fs').readdirSync('/proc/self/fd').length;
    const rss = () => { global.gc(); return process.memoryUsage().rss; };
    const swallow = (call) => { try { call(); } catch {} };
    const thrower = { toJSON() { throw new Error('described'); } };
    bindelta.diffSync(p('old'), p('next'), p('patch'));
    async function round(i) {
      const out = p('out' + (i % 4));
      bindelta.diffSync(p('old'), p('next'), out + '.patch');
      bindelta.patchSync(p('old'), out, p('patch'));
      bindelta.verifyPatchSync(p('old'), p('next'), p('patch'));
      bindelta.getPatchInfoSync(p('patch'));
      bindelta.getFileSizeSync(p('old'));
      bindelta.checkFileAccessSync(p('old'));
      bindelta.getCompressionRatioSync(p('old'), p('next'), p('patch'));
      await bindelta.diff(p('old'), p('next'), out + '.patch');
      await bindelta.patch(p('old'), out, p('patch'));
      await bindelta.verifyPatch(p('old'), p('next'), p('patch'));
      // Failures at every stage: conversion, missing files, damaged
      // patches, an output whose directory does not exist.
      for (const patch of ['text', 'cut', 'windowed', 'missing']) {
        swallow(() => bindelta.patchSync(p('old'), out, p(patch)));
        swallow(() => bindelta.verifyPatchSync(p('old'), p('next'), p(patch)));
        await bindelta.patch(p('old'), out, p(patch)).catch(() => {});
      }
      swallow(() => bindelta.diffSync(p('old'), p('next'), p('absent/dir/patch')));
      swallow(() => bindelta.patchSync(p('old'), p('absent/dir/new'), p('patch')));
      await bindelta.diff(p('old'), p('next'), p('absent/dir/patch')).catch(() => {});
      swallow(() => bindelta.diffSync(p('missing'), p('next'), out));
      swallow(() => bindelta.getPatchInfoSync(p('missing')));
      swallow(() => bindelta.getFileSizeSync('nul\\0byte'));
      swallow(() => bindelta.checkFileAccessSync(dir));
      swallow(() => bindelta.getCompressionRatioSync(p('old'), p('missing'), p('patch')));
      swallow(() => bindelta.verifyPatch(thrower, 'b', 'c'));
      swallow(() => bindelta.getFileSizeSync({ big: 'x'.repeat(1000) }));
      swallow(() => bindelta.diff(1, 2, 3));
    }
    (async () => {
      const started = Date.now();
      for (let i = 0; i < 200; i++) await round(i);
      const fdsBefore = fds();
      const warm = rss();
      for (let i = 0; i < 1800; i++) await round(i);
      console.log(JSON.stringify({ fdsBefore, fdsAfter: fds(), warm, end: rss(), elapsed: Date.now() - started }));
    })();
  `, { args: ['--expose-gc'] });
  t.diagnostic(`2000 rounds of 33 calls in ${elapsed} ms; RSS ${warm} -> ${end}`);
  assert.equal(fdsAfter, fdsBefore, 'descriptors leaked');
  // 1800 rounds: a leaked 128 KiB reader buffer per round alone is 225 MiB.
  assert.ok(end - warm < 48 * 2 ** 20, `RSS grew from ${warm} to ${end}`);
  assert.deepEqual(listDir(dir), ['cut', 'next', 'old', 'out0', 'out0.patch', 'out1', 'out1.patch', 'out2',
    'out2.patch', 'out3', 'out3.patch', 'patch', 'text', 'windowed']);
});

const LIMIT_KIB = 1500000;
const limited = { skip: linuxChild.skip || (underAddressSanitizer && 'ulimit -v leaves no room for AddressSanitizer') };
// The 512 MiB old file below must still fit under the limit; Node.js 24 and
// qemu-user start with over 1 GB of address space reserved already.
const startKiB = Number(/VmSize:\s+(\d+)/.exec(spawnSync(process.execPath,
  ['-p', "require('node:fs').readFileSync('/proc/self/status', 'utf8')"], { encoding: 'utf8' }).stdout)?.[1] ?? 0);
const roomForOld = {
  skip: limited.skip || (startKiB + 600 * 1024 > LIMIT_KIB && `this Node.js starts with ${startKiB} KiB of address space`),
};

test('suffix arrays that cannot be allocated make diff fail with "out of memory"', roomForOld, (t) => {
  const dir = tempDir(t);
  const old = path.join(dir, 'old');
  fs.writeFileSync(old, 'start');
  fs.truncateSync(old, 512 * 2 ** 20);
  const files = writeFiles(dir, { next: 'some new content' });
  const result = runChild(`
    const said = (error) => error.message + ' ' + error.reason;
    const outcome = (call) => { try { call(); return 'no error'; } catch (error) { return said(error); } };
    const dir = ${JSON.stringify(dir)};
    const sync = outcome(() => bindelta.diffSync(dir + '/old', ${JSON.stringify(files.next)}, dir + '/patch'));
    bindelta.diff(dir + '/old', ${JSON.stringify(files.next)}, dir + '/patch')
      .then(() => 'no error', said)
      .then((asynchronous) => console.log(JSON.stringify({ sync, asynchronous })));
  `, { limitKiB: LIMIT_KIB });
  assert.deepEqual(result, { sync: 'out of memory OUT_OF_MEMORY', asynchronous: 'out of memory OUT_OF_MEMORY' });
  assert.deepEqual(listDir(dir), ['next', 'old']);
});

// The rebuilt bytes go to the output as they are made: a patch that expands
// to more than the process may hold still applies, and verify says no.
test('a small patch that expands beyond the memory available rebuilds with bounded memory', limited, (t) => {
  const dir = tempDir(t);
  // 1.75 GiB of copy bytes from a frame of under 100 KiB.
  const repeat = 14 * 1024;
  const frame = expandingFrame(entry(0, BigInt(repeat) * 131072n, 0), repeat);
  const files = writeFiles(dir, { old: 'old', patch: frame, existing: 'previous' });
  const result = runChild(`
    const outcome = (call) => { try { return call(); } catch (error) { return error.message; } };
    const f = ${JSON.stringify(files)};
    const fs = require('fs');
    const verdict = outcome(() => bindelta.verifyPatchSync(f.old, f.existing, f.patch));
    const patched = outcome(() => bindelta.patchSync(f.old, f.existing, f.patch));
    const size = fs.statSync(f.existing).size;
    fs.rmSync(f.existing);
    console.log(JSON.stringify([verdict, patched ?? 'ok', size]));
  `, { limitKiB: LIMIT_KIB });
  assert.deepEqual(result, [false, 'ok', repeat * 131072]);
  assert.deepEqual(listDir(dir), ['old', 'patch']);
});
