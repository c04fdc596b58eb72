#!/usr/bin/env node
'use strict';
// The bindelta command: diff, patch, verify and inspect files from a shell.
// Exit status: 0 success, 1 verify found a mismatch, 2 any error, 128 + the
// signal's number when interrupted (130 for Ctrl-C).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pseudoRandom } = require('./pseudo-random');

const EXIT_OK = 0;
const EXIT_MISMATCH = 1;
const EXIT_ERROR = 2;
const DEMO_SLICE = 4 * 1024 * 1024;
// The progress bar appears only for work that takes longer than this.
const BAR_DELAY_MS = 500;
const BAR_REDRAW_MS = 100;
const BAR_WIDTH = 24;

const HELP = `Usage: bindelta <command> [arguments]

Binary patches between files.

Commands:
  diff OLD NEW PATCH     write to PATCH a patch that turns OLD into NEW
  patch OLD NEW PATCH    apply PATCH to OLD and write the result to NEW
  verify OLD NEW PATCH   check that PATCH turns OLD into exactly NEW
  info PATCH             show the size of PATCH and whether it looks like a patch
  demo                   run a diff, patch and verify round trip on sample data
                         (a slice of this Node.js binary) in a temporary directory

Options:
  -f, --force            replace an existing PATCH or NEW
  -q, --quiet            show no progress bar
  --level N              diff: zstd compression level, 1 to 22 (default 3)
  --compact              diff: the search that writes smaller patches
  -h, --help             show this help
  -v, --version          show the version

While an operation runs on a terminal, a progress bar on standard error shows
how far it is; Ctrl-C stops it, removes the unfinished output and exits 130.

Outputs are written to a temporary file beside them and renamed into place,
so an existing PATCH or NEW is replaced only when the command succeeds, and
only with -f; patch OLD OLD PATCH, an update in place, needs no -f. A
symbolic link as the output stays and the file it names is replaced; an
output that is not a regular file (/dev/null, /dev/stdout, a FIFO) is
written directly. An output that is one of the command's inputs is refused.

Exit status: 0 on success, 1 when verify finds a mismatch, 2 on an error.
`;

class UsageError extends Error {}
// The command would destroy a file it was not told it may replace.
class Refusal extends Error {}

// Set by the options.
let quiet = false;

// A line on standard output. A reader that went away (a closed pipe) ends
// the output quietly; any other failure to write is an error.
let outputClosed = false;
process.stdout.on('error', () => {});
function print(text) {
  if (outputClosed) return Promise.resolve();
  return new Promise((resolve, reject) => {
    process.stdout.write(`${text}\n`, (error) => {
      if (!error) resolve();
      else if (error.code === 'EPIPE') {
        outputClosed = true;
        resolve();
      } else {
        reject(new Error(`cannot write to standard output: ${error.message}`));
      }
    });
  });
}

function version() {
  return JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'package.json'), 'utf8')).version;
}

// Loaded on first use, so that --help and --version work without a build.
let addon;
function bindelta() {
  addon ??= require('..');
  return addon;
}

function formatSize(bytes) {
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes;
  let unit = -1;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 2 : 1)} ${units[unit]}`;
}

function formatDuration(ms) {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

function formatRate(bytesPerSecond) {
  return `${formatSize(Math.round(bytesPerSecond))}/s`;
}

function formatTimeLeft(seconds) {
  if (!Number.isFinite(seconds)) return '--';
  if (seconds < 60) return `${Math.ceil(seconds)} s`;
  return `${Math.floor(seconds / 60)} min ${Math.ceil(seconds % 60)} s`;
}

function percentOfNew(patchSize, newSize) {
  if (newSize === 0) return 'new is empty';
  const percent = (patchSize / newSize) * 100;
  const text = percent >= 10 ? percent.toFixed(1) : percent >= 0.01 ? percent.toFixed(2) : '<0.01';
  return `${text}% of new`;
}

// The line on standard error that shows an operation's progress: the
// phase, a bar, the percentage, the rate and the time left in the phase.
class ProgressBar {
  constructor(label, elapsed) {
    this.label = label;
    this.elapsed = elapsed;
    this.progress = null;
    this.phaseStart = 0;
    this.shown = false;
    this.timer = setInterval(() => this.draw(), BAR_REDRAW_MS);
  }

  update(progress) {
    if (progress.phase !== this.progress?.phase) this.phaseStart = this.elapsed();
    this.progress = progress;
  }

  draw() {
    const ms = this.elapsed();
    if (!this.progress || ms < BAR_DELAY_MS) return;
    const { phase, completed, total } = this.progress;
    const share = total > 0 ? completed / total : 1;
    const filled = Math.round(share * BAR_WIDTH);
    const seconds = (ms - this.phaseStart) / 1000;
    const rate = seconds > 0 ? completed / seconds : 0;
    const left = rate > 0 ? (total - completed) / rate : Infinity;
    this.shown = true;
    process.stderr.write(`\r\x1b[2K${this.label}: ${phase} [${'#'.repeat(filled)}${'.'.repeat(BAR_WIDTH - filled)}] ` +
      `${(share * 100).toFixed(0).padStart(3)}%  ${formatRate(rate)}  ${formatTimeLeft(left)} left`);
  }

  clear() {
    clearInterval(this.timer);
    if (this.shown) process.stderr.write('\r\x1b[2K');
  }
}

// Exit status for the signal that stopped an operation, set when it did.
let interruption = null;

// Runs one asynchronous operation, handing it a signal that Ctrl-C (or
// SIGTERM) aborts and, on a terminal unless -q, a progress callback.
async function timed(label, operation) {
  const start = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e6;
  const controller = new AbortController();
  const onSignal = (signal) => {
    interruption = 128 + os.constants.signals[signal];
    controller.abort();
  };
  process.on('SIGINT', onSignal).on('SIGTERM', onSignal);
  const bar = !quiet && process.stderr.isTTY ? new ProgressBar(label, elapsed) : null;
  try {
    const result = await operation({ signal: controller.signal, onProgress: bar ? (p) => bar.update(p) : undefined });
    return { result, ms: elapsed() };
  } finally {
    process.off('SIGINT', onSignal).off('SIGTERM', onSignal);
    bar?.clear();
  }
}

function sizesOf(oldPath, newPath, patchPath) {
  return bindelta().getCompressionRatioSync(oldPath, newPath, patchPath);
}

// The file a path names now (links followed), or null when there is none.
function statOrNull(file) {
  try {
    return fs.statSync(file);
  } catch {
    return null;
  }
}

const sameFile = (a, b) => a !== null && b !== null && a.dev === b.dev && a.ino === b.ino;

// What fd 1 is, or null when it is closed.
function stdoutStatus() {
  try {
    return fs.fstatSync(1);
  } catch {
    return null;
  }
}

// Refuses, before anything is read, an output that would destroy a file the
// user did not hand over: one of the command's inputs, or an existing file
// without -f. `inPlace` names the input the output may be (patch OLD OLD).
// Outputs that are not regular files are written, not replaced, and
// /dev/stdout is what the shell was told to fill, whatever it is.
function checkOutput(output, inputs, { force, inPlace = null }) {
  const target = statOrNull(output.path);
  if (target === null || !target.isFile() || sameFile(target, stdoutStatus())) return;
  if (inPlace !== null && sameFile(target, statOrNull(inPlace))) return;
  for (const input of inputs) {
    if (sameFile(target, statOrNull(input.path))) {
      throw new Refusal(`${output.name} ${output.path} is the same file as ${input.name} ${input.path}; ` +
        'refusing to overwrite an input');
    }
  }
  if (!force) throw new Refusal(`${output.name} ${output.path} already exists; use -f to replace it`);
}

// The summary of a command: on stdout, or on stderr when the output is this
// process's stdout (the patch itself goes there).
function summarize(outputPath, text) {
  if (sameFile(statOrNull(outputPath), stdoutStatus())) {
    console.error(text);
    return Promise.resolve();
  }
  return print(text);
}

async function runDiff(oldPath, newPath, patchPath, options) {
  checkOutput({ name: 'PATCH', path: patchPath }, [{ name: 'OLD', path: oldPath }, { name: 'NEW', path: newPath }],
    options);
  const { ms } = await timed('diffing', (calls) => bindelta().diff(oldPath, newPath, patchPath, { ...options.diff, ...calls }));
  const sizes = sizesOf(oldPath, newPath, patchPath);
  await summarize(patchPath, `diff: old ${formatSize(sizes.oldSize)}, new ${formatSize(sizes.newSize)} -> ` +
    `patch ${formatSize(sizes.patchSize)} (${percentOfNew(sizes.patchSize, sizes.newSize)}) ` +
    `in ${formatDuration(ms)}`);
  return EXIT_OK;
}

// Null when the path cannot be examined; the operation then reports why.
function sizeBefore(file) {
  try {
    return bindelta().getFileSizeSync(file);
  } catch {
    return null;
  }
}

async function runPatch(oldPath, newPath, patchPath, options) {
  checkOutput({ name: 'NEW', path: newPath }, [{ name: 'PATCH', path: patchPath }],
    { ...options, inPlace: oldPath });
  // Taken first: NEW may be the same file as OLD or PATCH (an update in place).
  const oldSize = sizeBefore(oldPath);
  const patchSize = sizeBefore(patchPath);
  const { ms } = await timed('patching', (calls) => bindelta().patch(oldPath, newPath, patchPath, calls));
  const newSize = bindelta().getFileSizeSync(newPath);
  const share = newSize === 0 ? percentOfNew(patchSize, newSize) : `patch is ${percentOfNew(patchSize, newSize)}`;
  await summarize(newPath, `patch: old ${formatSize(oldSize)}, patch ${formatSize(patchSize)} -> ` +
    `new ${formatSize(newSize)} (${share}) in ${formatDuration(ms)}`);
  return EXIT_OK;
}

async function runVerify(oldPath, newPath, patchPath) {
  const { result: matches, ms } = await timed('verifying',
    (options) => bindelta().verifyPatch(oldPath, newPath, patchPath, options));
  const sizes = sizesOf(oldPath, newPath, patchPath);
  const verdict = matches ? 'OK, the patch turns old into exactly new' : 'MISMATCH, the patch does not turn old into new';
  await print(`verify: ${verdict}: old ${formatSize(sizes.oldSize)}, new ${formatSize(sizes.newSize)}, ` +
    `patch ${formatSize(sizes.patchSize)} (${percentOfNew(sizes.patchSize, sizes.newSize)}) ` +
    `in ${formatDuration(ms)}`);
  return matches ? EXIT_OK : EXIT_MISMATCH;
}

async function runInfo(patchPath) {
  bindelta().checkFileAccessSync(patchPath);
  const info = bindelta().readPatchInfoSync(patchPath);
  const kind = !info.compressed
    ? 'not a patch (it does not begin with a zstd frame)'
    : `a zstd-compressed patch${info.checksum ? ' with a content checksum' : ''}`;
  await print(`${patchPath}: ${info.size} bytes (${formatSize(info.size)}), ${kind}`);
  if (info.oldSize !== null) {
    await print(`  old file: ${info.oldSize} bytes (${formatSize(info.oldSize)}), hash ${info.oldHash}`);
    await print(`  new file: ${info.newSize} bytes (${formatSize(info.newSize)}), hash ${info.newHash}`);
  } else if (info.compressed) {
    await print('  no trailer: the files it joins are not recorded, so nothing checks them');
  }
  return EXIT_OK;
}

function readSlice(file, length) {
  const fd = fs.openSync(file, 'r');
  try {
    const buffer = Buffer.alloc(Math.min(length, fs.fstatSync(fd).size));
    let filled = 0;
    while (filled < buffer.length) {
      const read = fs.readSync(fd, buffer, filled, buffer.length - filled, filled);
      if (read === 0) break;
      filled += read;
    }
    return buffer.subarray(0, filled);
  } finally {
    fs.closeSync(fd);
  }
}

// A next version of old, edited the way programs change between releases:
// small changes spread all over (moved addresses), one block rewritten, one
// block inserted, one block removed.
function editedCopy(old) {
  const edited = Buffer.from(old);
  for (let i = 512; i < edited.length; i += 4096) edited[i] = (edited[i] + 1) & 0xff;
  const third = Math.floor(edited.length / 3);
  pseudoRandom(Math.min(16 * 1024, third), 7).copy(edited, third);
  const inserted = pseudoRandom(8 * 1024, 11);
  const removeAt = 2 * third;
  return Buffer.concat([
    edited.subarray(0, 1024), inserted, edited.subarray(1024, removeAt),
    edited.subarray(Math.min(edited.length, removeAt + 4 * 1024)),
  ]);
}

async function runDemo() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-demo-'));
  const removeDir = () => fs.rmSync(dir, { recursive: true, force: true });
  const onSignal = (signal) => {
    removeDir();
    process.exit(128 + os.constants.signals[signal]);
  };
  process.once('SIGINT', onSignal).once('SIGTERM', onSignal);
  try {
    const files = {
      old: path.join(dir, 'old.bin'), new: path.join(dir, 'new.bin'),
      patch: path.join(dir, 'old-to-new.patch'), rebuilt: path.join(dir, 'rebuilt.bin'),
      tampered: path.join(dir, 'tampered.bin'),
    };
    const old = readSlice(process.execPath, DEMO_SLICE);
    const next = editedCopy(old);
    fs.writeFileSync(files.old, old);
    fs.writeFileSync(files.new, next);
    await print(`bindelta demo, in ${dir}:`);
    await print(`  old.bin          ${formatSize(old.length)}, the start of ${process.execPath}`);
    await print(`  new.bin          ${formatSize(next.length)}, old.bin edited: scattered bytes changed, ` +
      'a block rewritten, one inserted, one removed');

    const diffed = await timed('diffing', (options) => bindelta().diff(files.old, files.new, files.patch, options));
    const patchSize = bindelta().getPatchInfoSync(files.patch).size;
    await print(`  diff    -> old-to-new.patch, ${formatSize(patchSize)} ` +
      `(${percentOfNew(patchSize, next.length)}) in ${formatDuration(diffed.ms)}`);

    const patched = await timed('patching',
      (options) => bindelta().patch(files.old, files.rebuilt, files.patch, options));
    if (!fs.readFileSync(files.rebuilt).equals(next)) throw new Error('demo failed: rebuilt.bin differs from new.bin');
    await print(`  patch   -> rebuilt.bin, identical to new.bin, in ${formatDuration(patched.ms)}`);

    const verified = await timed('verifying',
      (options) => bindelta().verifyPatch(files.old, files.new, files.patch, options));
    if (verified.result !== true) throw new Error('demo failed: verify did not accept the patch for new.bin');
    const tampered = Buffer.from(next);
    tampered[tampered.length >> 1] ^= 0xff;
    fs.writeFileSync(files.tampered, tampered);
    const rejected = await bindelta().verifyPatch(files.old, files.tampered, files.patch);
    if (rejected !== false) throw new Error('demo failed: verify accepted the patch for a changed new.bin');
    await print(`  verify  -> new.bin matches (${formatDuration(verified.ms)}); ` +
      'a copy with one byte changed does not');
    await print(`Round trip OK; removed ${dir}`);
    return EXIT_OK;
  } finally {
    process.off('SIGINT', onSignal).off('SIGTERM', onSignal);
    removeDir();
  }
}

const COMMANDS = {
  diff: { paths: ['OLD', 'NEW', 'PATCH'], run: runDiff },
  patch: { paths: ['OLD', 'NEW', 'PATCH'], run: runPatch },
  verify: { paths: ['OLD', 'NEW', 'PATCH'], run: runVerify },
  info: { paths: ['PATCH'], run: runInfo },
  demo: { paths: [], run: runDemo },
};

// The value of --level: the module checks the range.
function levelOption(value) {
  if (value === undefined || !/^[0-9]+$/.test(value)) throw new UsageError('--level takes a whole number from 1 to 22');
  return Number(value);
}

// Returns what to do: { help }, { version }, or { command, paths, options, quiet }.
function parse(argv) {
  let quietFlag = false;
  const operands = [];
  const options = { force: false };
  const diffOptions = {};
  let onlyOperands = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (onlyOperands || arg === '-' || !arg.startsWith('-')) operands.push(arg);
    else if (arg === '--') onlyOperands = true;
    else if (arg === '-f' || arg === '--force') options.force = true;
    else if (arg === '--level') diffOptions.level = levelOption(argv[++i]);
    else if (arg.startsWith('--level=')) diffOptions.level = levelOption(arg.slice('--level='.length));
    else if (arg === '--compact') diffOptions.search = 'compact';
    else if (arg === '-h' || arg === '--help') return { help: true };
    else if (arg === '-v' || arg === '--version') return { version: true };
    else if (arg === '-q' || arg === '--quiet') quietFlag = true;
    else throw new UsageError(`unknown option ${arg}`);
  }
  if (operands.length === 0) throw new UsageError('no command given');
  const [name, ...paths] = operands;
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : null;
  if (!command) throw new UsageError(`unknown command ${name}`);
  if (paths.length !== command.paths.length) {
    const expected = command.paths.length ? command.paths.join(' ') : 'no arguments';
    throw new UsageError(`${name} takes ${expected}, got ${paths.length} argument${paths.length === 1 ? '' : 's'}`);
  }
  if (Object.keys(diffOptions).length > 0 && command.run !== runDiff) {
    throw new UsageError('--level and --compact are options of diff');
  }
  return { command, paths, options: { ...options, diff: diffOptions }, quiet: quietFlag };
}

async function main(argv) {
  try {
    const action = parse(argv);
    if (action.help) {
      await print(HELP.trimEnd());
      return EXIT_OK;
    }
    if (action.version) {
      await print(version());
      return EXIT_OK;
    }
    quiet = action.quiet;
    return await action.command.run(...action.paths, action.options);
  } catch (error) {
    // Interrupted: the operation removed what it had begun; the bar is gone.
    if (interruption !== null && error?.name === 'AbortError') return interruption;
    if (error instanceof UsageError) {
      console.error(`bindelta: ${error.message}\nRun "bindelta --help" for usage.`);
    } else {
      console.error(`bindelta: ${error?.message || error?.code || String(error)}`);
    }
    return EXIT_ERROR;
  }
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
