#!/usr/bin/env node
'use strict';
// node bench/control.js [--mb N] [--runs N] [--addon PATH]
//
// What progress reports and cancellation checks cost, and how soon an
// abort is answered. On a synthetic pair (N MiB of old bytes, default 64;
// the new file has scattered edits and an eighth of unrelated bytes):
//   - diff and patch time of the synchronous calls (no control at all)
//     against the promise forms with a signal and an onProgress callback,
//     median of --runs (default 3);
//   - abort latency: the time from abort() to the rejection, for an abort
//     at the first report of each phase with work left, and right after
//     the call.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function parseArgs(argv) {
  const options = { mb: 64, runs: 3, addon: process.env.BINDELTA_ADDON };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--mb') options.mb = Number(argv[++i]);
    else if (argv[i] === '--runs') options.runs = Number(argv[++i]);
    else if (argv[i] === '--addon') options.addon = argv[++i];
    else throw new Error(`unknown option ${argv[i]}`);
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));
const bindelta = options.addon ? require(path.resolve(options.addon)) : require('..');
const { randomBytes } = require('../test/js/helpers');

const now = () => Number(process.hrtime.bigint()) / 1e6;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

async function timeOf(run) {
  const times = [];
  for (let i = 0; i < options.runs; i++) {
    const start = now();
    await run();
    times.push(now() - start);
  }
  return median(times);
}

// Aborts at the first report of `phase` that has work left (or at once when
// phase is null) and returns the milliseconds from abort() to the
// rejection, or null when the operation finished first.
async function abortLatency(start, phase) {
  const controller = new AbortController();
  let abortedAt = null;
  const onProgress = (progress) => {
    if (abortedAt === null && progress.phase === phase && progress.completed < progress.total) {
      abortedAt = now();
      controller.abort();
    }
  };
  const promise = start({ signal: controller.signal, onProgress });
  if (phase === null) {
    abortedAt = now();
    controller.abort();
  }
  try {
    await promise;
    return null;
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
    return now() - abortedAt;
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-control-bench-'));
  try {
    const size = options.mb << 20;
    const old = randomBytes(size, 5);
    const next = Buffer.from(old);
    for (let i = 0; i < next.length; i += 61) next[i] ^= 1;
    randomBytes(size >> 3, 9).copy(next, size >> 1);
    const files = { old: path.join(dir, 'old'), new: path.join(dir, 'new'), patch: path.join(dir, 'patch'),
      out: path.join(dir, 'out') };
    fs.writeFileSync(files.old, old);
    fs.writeFileSync(files.new, next);
    const hooks = { signal: new AbortController().signal, onProgress: () => {} };

    const diffPlain = await timeOf(() => bindelta.diffSync(files.old, files.new, files.patch));
    const diffControlled = await timeOf(() => bindelta.diff(files.old, files.new, files.patch, hooks));
    const patchPlain = await timeOf(() => bindelta.patchSync(files.old, files.out, files.patch));
    const patchControlled = await timeOf(() => bindelta.patch(files.old, files.out, files.patch, hooks));
    const cost = (plain, controlled) => `${(((controlled - plain) / plain) * 100).toFixed(1)}%`;
    process.stdout.write(`== ${options.mb} MiB, median of ${options.runs}\n`);
    process.stdout.write(`diff:  ${diffPlain.toFixed(0)} ms sync, ${diffControlled.toFixed(0)} ms with signal and ` +
      `onProgress (${cost(diffPlain, diffControlled)})\n`);
    process.stdout.write(`patch: ${patchPlain.toFixed(0)} ms sync, ${patchControlled.toFixed(0)} ms with signal and ` +
      `onProgress (${cost(patchPlain, patchControlled)})\n`);

    const diffStart = (hooksOf) => bindelta.diff(files.old, files.new, files.patch, hooksOf);
    const patchStart = (hooksOf) => bindelta.patch(files.old, files.out, files.patch, hooksOf);
    const rows = [
      ['diff', 'at once', diffStart, null], ['diff', 'sorting', diffStart, 'sorting'],
      ['diff', 'searching', diffStart, 'searching'], ['patch', 'at once', patchStart, null],
      ['patch', 'applying', patchStart, 'applying'],
    ];
    process.stdout.write('abort latency, ms from abort() to the rejection (- : finished first)\n');
    for (const [name, when, start, phase] of rows) {
      const latency = await abortLatency(start, phase);
      process.stdout.write(`  ${name.padEnd(6)}${when.padEnd(11)}${latency === null ? '-' : latency.toFixed(1)}\n`);
    }
    const left = fs.readdirSync(dir).filter((file) => file.startsWith('.bsdiff_'));
    process.stdout.write(`temporary files left: ${left.length}\n`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`bench: ${error.stack}\n`);
  process.exit(1);
});
