#!/usr/bin/env node
'use strict';
// The bindelta command: diff, patch, verify and inspect files from a shell.
// Exit status: 0 success, 1 verify found a mismatch, 2 any error.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const EXIT_OK = 0;
const EXIT_MISMATCH = 1;
const EXIT_ERROR = 2;
const ZSTD_MAGIC = Buffer.from([0x28, 0xb5, 0x2f, 0xfd]);
const DEMO_SLICE = 4 * 1024 * 1024;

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
  --level N              diff: zstd compression level, 1 to 22 (default 3)
  --compact              diff: the search that writes smaller patches
  -h, --help             show this help
  -v, --version          show the version

Outputs are written to a temporary file beside them and renamed into place,
so an existing PATCH or NEW is replaced only when the command succeeds.

Exit status: 0 on success, 1 when verify finds a mismatch, 2 on an error.
`;

class UsageError extends Error {}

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

function percentOfNew(patchSize, newSize) {
  if (newSize === 0) return 'new is empty';
  const percent = (patchSize / newSize) * 100;
  const text = percent >= 10 ? percent.toFixed(1) : percent >= 0.01 ? percent.toFixed(2) : '<0.01';
  return `${text}% of new`;
}

// Runs one asynchronous operation; while it runs, and only when stderr is a
// terminal, a line there shows the time elapsed so far.
async function timed(label, operation) {
  const start = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e6;
  let shown = false;
  const ticker = process.stderr.isTTY
    ? setInterval(() => {
        shown = true;
        process.stderr.write(`\r\x1b[2K${label}... ${formatDuration(elapsed())}`);
      }, 100)
    : null;
  try {
    const result = await operation();
    return { result, ms: elapsed() };
  } finally {
    if (ticker) clearInterval(ticker);
    if (shown) process.stderr.write('\r\x1b[2K');
  }
}

function sizesOf(oldPath, newPath, patchPath) {
  return bindelta().getCompressionRatioSync(oldPath, newPath, patchPath);
}

async function runDiff(oldPath, newPath, patchPath, options) {
  const { ms } = await timed('diffing', () => bindelta().diff(oldPath, newPath, patchPath, options));
  const sizes = sizesOf(oldPath, newPath, patchPath);
  console.log(`diff: old ${formatSize(sizes.oldSize)}, new ${formatSize(sizes.newSize)} -> ` +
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

async function runPatch(oldPath, newPath, patchPath) {
  // Taken first: NEW may be the same file as OLD or PATCH (an update in place).
  const oldSize = sizeBefore(oldPath);
  const patchSize = sizeBefore(patchPath);
  const { ms } = await timed('patching', () => bindelta().patch(oldPath, newPath, patchPath));
  const newSize = bindelta().getFileSizeSync(newPath);
  console.log(`patch: old ${formatSize(oldSize)}, patch ${formatSize(patchSize)} -> ` +
    `new ${formatSize(newSize)} (patch is ${percentOfNew(patchSize, newSize)}) in ${formatDuration(ms)}`);
  return EXIT_OK;
}

async function runVerify(oldPath, newPath, patchPath) {
  const { result: matches, ms } = await timed('verifying',
    () => bindelta().verifyPatch(oldPath, newPath, patchPath));
  const sizes = sizesOf(oldPath, newPath, patchPath);
  const verdict = matches ? 'OK, the patch turns old into exactly new' : 'MISMATCH, the patch does not turn old into new';
  console.log(`verify: ${verdict}: old ${formatSize(sizes.oldSize)}, new ${formatSize(sizes.newSize)}, ` +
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
  console.log(`${patchPath}: ${info.size} bytes (${formatSize(info.size)}), ${kind}`);
  if (info.oldSize !== null) {
    console.log(`  old file: ${info.oldSize} bytes (${formatSize(info.oldSize)}), hash ${info.oldHash}`);
    console.log(`  new file: ${info.newSize} bytes (${formatSize(info.newSize)}), hash ${info.newHash}`);
  } else if (info.compressed) {
    console.log('  no trailer: the files it joins are not recorded, so nothing checks them');
  }
  return EXIT_OK;
}

// Deterministic pseudo-random bytes (xorshift32), so every demo run is alike.
function pseudoRandom(length, seed) {
  const bytes = Buffer.alloc(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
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
    console.log(`bindelta demo, in ${dir}:`);
    console.log(`  old.bin          ${formatSize(old.length)}, the start of ${process.execPath}`);
    console.log(`  new.bin          ${formatSize(next.length)}, old.bin edited: scattered bytes changed, ` +
      'a block rewritten, one inserted, one removed');

    const diffed = await timed('diffing', () => bindelta().diff(files.old, files.new, files.patch));
    const patchSize = bindelta().getPatchInfoSync(files.patch).size;
    console.log(`  diff    -> old-to-new.patch, ${formatSize(patchSize)} ` +
      `(${percentOfNew(patchSize, next.length)}) in ${formatDuration(diffed.ms)}`);

    const patched = await timed('patching', () => bindelta().patch(files.old, files.rebuilt, files.patch));
    if (!fs.readFileSync(files.rebuilt).equals(next)) throw new Error('demo failed: rebuilt.bin differs from new.bin');
    console.log(`  patch   -> rebuilt.bin, identical to new.bin, in ${formatDuration(patched.ms)}`);

    const verified = await timed('verifying', () => bindelta().verifyPatch(files.old, files.new, files.patch));
    if (verified.result !== true) throw new Error('demo failed: verify did not accept the patch for new.bin');
    const tampered = Buffer.from(next);
    tampered[tampered.length >> 1] ^= 0xff;
    fs.writeFileSync(files.tampered, tampered);
    const rejected = await bindelta().verifyPatch(files.old, files.tampered, files.patch);
    if (rejected !== false) throw new Error('demo failed: verify accepted the patch for a changed new.bin');
    console.log(`  verify  -> new.bin matches (${formatDuration(verified.ms)}); ` +
      'a copy with one byte changed does not');
    console.log(`Round trip OK; removed ${dir}`);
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

// Returns what to do: { help }, { version }, or { command, operands, diffOptions }.
function parse(argv) {
  const operands = [];
  const diffOptions = {};
  let onlyOperands = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (onlyOperands || arg === '-' || !arg.startsWith('-')) operands.push(arg);
    else if (arg === '--') onlyOperands = true;
    else if (arg === '--level') diffOptions.level = levelOption(argv[++i]);
    else if (arg.startsWith('--level=')) diffOptions.level = levelOption(arg.slice('--level='.length));
    else if (arg === '--compact') diffOptions.search = 'compact';
    else if (arg === '-h' || arg === '--help') return { help: true };
    else if (arg === '-v' || arg === '--version') return { version: true };
    else throw new UsageError(`unknown option ${arg}`);
  }
  if (operands.length === 0) throw new UsageError('no command given');
  const [name, ...paths] = operands;
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : null;
  if (!command) throw new UsageError(`unknown command ${name}`);
  if (paths.length !== command.paths.length) {
    const expected = command.paths.length ? ` ${command.paths.join(' ')}` : ' with no arguments';
    throw new UsageError(`${name} takes${expected}, got ${paths.length} argument${paths.length === 1 ? '' : 's'}`);
  }
  if (Object.keys(diffOptions).length > 0 && command.run !== runDiff) {
    throw new UsageError('--level and --compact are options of diff');
  }
  return { command, paths, diffOptions };
}

async function main(argv) {
  try {
    const action = parse(argv);
    if (action.help) {
      process.stdout.write(HELP);
      return EXIT_OK;
    }
    if (action.version) {
      console.log(version());
      return EXIT_OK;
    }
    return await action.command.run(...action.paths, action.diffOptions);
  } catch (error) {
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
