#!/usr/bin/env node
'use strict';
// node bench/progress.js [--old PATH --new PATH] [--levels 3,19] [--addon PATH]
//
// How long a progress bar driven by onProgress sits still during a diff:
// for each level, the longest stretch between two moments at which the
// shown value (phase and percent, as a bar of 1000 steps shows it) changed,
// per phase, and from the call to the first report and from the last report
// to the promise's settling. Default pair: the node binary and a copy with
// scattered edits and an inserted stretch.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function parseArgs(argv) {
  const options = { old: null, new: null, levels: [3, 19], addon: process.env.BINDELTA_ADDON };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--old') options.old = argv[++i];
    else if (argv[i] === '--new') options.new = argv[++i];
    else if (argv[i] === '--levels') options.levels = argv[++i].split(',').map(Number);
    else if (argv[i] === '--addon') options.addon = argv[++i];
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if ((options.old === null) !== (options.new === null)) throw new Error('--old and --new go together');
  return options;
}

const options = parseArgs(process.argv.slice(2));
const bindelta = options.addon ? require(path.resolve(options.addon)) : require('..');
const now = () => Number(process.hrtime.bigint()) / 1e6;
const kSteps = 1000;

// An edited copy of `old`: a byte changed every 64 KiB, and 1 MiB of
// shifted bytes inserted in the middle.
function editedCopy(old) {
  const copy = Buffer.from(old);
  for (let i = 0; i < copy.length; i += 65536) copy[i] ^= 0x5a;
  const middle = copy.length >> 1;
  return Buffer.concat([copy.subarray(0, middle), copy.subarray(0, 1 << 20), copy.subarray(middle)]);
}

function defaultPair(dir) {
  const oldPath = path.join(dir, 'old.bin');
  const newPath = path.join(dir, 'new.bin');
  fs.copyFileSync(process.execPath, oldPath);
  fs.writeFileSync(newPath, editedCopy(fs.readFileSync(oldPath)));
  return [oldPath, newPath];
}

// Each change of the shown value, with its time since the call.
async function changesOf(oldPath, newPath, patchPath, level) {
  const changes = [];
  let shown = null;
  const start = now();
  await bindelta.diff(oldPath, newPath, patchPath, {
    level,
    onProgress: ({ phase, completed, total }) => {
      const value = `${phase} ${total === 0 ? kSteps : Math.floor((completed * kSteps) / total)}`;
      if (value !== shown) changes.push({ phase, at: now() - start });
      shown = value;
    },
  });
  return { changes, settled: now() - start };
}

// The longest stretch in which the shown value stayed as it was, by the
// phase shown during it.
function longestStills({ changes, settled }) {
  const stills = { 'call → first': changes.length > 0 ? changes[0].at : settled };
  for (let i = 0; i < changes.length; i++) {
    const end = i + 1 < changes.length ? changes[i + 1].at : null;
    const name = end === null ? 'last → settled' : changes[i].phase;
    const gap = (end ?? settled) - changes[i].at;
    stills[name] = Math.max(stills[name] ?? 0, gap);
  }
  return stills;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-progress-'));
  try {
    const [oldPath, newPath] = options.old ? [options.old, options.new] : defaultPair(dir);
    const mib = (file) => (fs.statSync(file).size / 1048576).toFixed(1);
    console.log(`old ${mib(oldPath)} MiB, new ${mib(newPath)} MiB`);
    console.log('| level | still (ms), by what the bar shows | settled (ms) |');
    console.log('|---|---|---|');
    for (const level of options.levels) {
      const run = await changesOf(oldPath, newPath, path.join(dir, 'patch.bin'), level);
      const stills = Object.entries(longestStills(run)).map(([name, ms]) => `${name} ${ms.toFixed(0)}`);
      console.log(`| ${level} | ${stills.join(', ')} | ${run.settled.toFixed(0)} |`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
