#!/usr/bin/env node
'use strict';
// The bindelta command: diff, patch, verify and inspect files from a shell.
// Exit status: 0 success, 1 verify found a mismatch or info no patch, 2 any
// error, 128 + the signal's number when interrupted (130 for Ctrl-C).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Transform } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { pseudoRandom } = require('./pseudo-random');
const { NamedFileError, spoolStandardInput, outputFile, copyToDestination } = require('./standard-streams');

const EXIT_OK = 0;
const EXIT_MISMATCH = 1;
const EXIT_NOT_A_PATCH = 1;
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
                         (exit 1 when it does not)
  demo                   run a diff, patch and verify round trip on sample data
                         (a slice of this Node.js binary) in a temporary directory

Options:
  -f, --force            replace an existing PATCH or NEW
  -q, --quiet            show no progress bar
  --level N              diff: compression level, 1 to 22 (default 3; 18 with
                         --format 2)
  --format N             diff: 1 (default) or 2, the format of separate streams
                         with stronger codecs (smaller patches, slower diff)
  --compact              diff: the search that writes smaller patches
  --threads N            diff: at most N threads, 1 to 8 (default: what the
                         machine allows)
  --no-integrity         diff: the plain format, without the checksum and the
                         trailer that name the old and new file
  --json                 info: the facts as one JSON object
  -h, --help             show this help
  -v, --version          show the version
Short options combine: -qf is -q -f.

A - stands for standard input or output, once per command: OLD and NEW of
diff, NEW of verify and PATCH of patch (applied as it arrives), PATCH of
diff and NEW of patch (written to standard output, and the summary to
standard error).

While an operation runs on a terminal, a progress bar on standard error shows
how far it is; Ctrl-C stops it, removes the unfinished output and exits 130
(SIGTERM, SIGHUP and SIGQUIT likewise, with 128 + the signal's number).

Outputs are written to a temporary file beside them and renamed into place,
so an existing PATCH or NEW is replaced only when the command succeeds, and
only with -f; patch OLD OLD PATCH, an update in place, needs no -f. A
symbolic link as the output stays and the file it names is replaced; an
output that is not a regular file (/dev/null, /dev/stdout, a FIFO) is
written into, never replaced, once the operation has succeeded. An output
that is one of the command's inputs is refused.

Exit status: 0 on success, 1 when verify finds a mismatch or info finds no
patch, 2 on an error.
`;

// The operand that stands for standard input or output.
const STDIO = '-';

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
        reject(new NamedFileError(`cannot write to standard output: ${error.message}`));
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

// The command's own temporary files (standard input copied, an output to be
// copied): removed however the command ends, a crash included.
const temporaries = new Set();
function removeTemporary(file) {
  fs.rmSync(file, { recursive: true, force: true });
  temporaries.delete(file);
}
function removeTemporaries() {
  for (const file of temporaries) removeTemporary(file);
}
const registerTemporary = (file) => temporaries.add(file);
process.on('exit', removeTemporaries);

// The signals that stop the command as Ctrl-C does. The first aborts the
// operation, which removes what it had begun; a second exits at once.
const INTERRUPTS = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];
const stop = new AbortController();
// Exit status for the signal that stopped the command, set when one did.
let interruption = null;
function onInterrupt(signal) {
  if (interruption !== null) process.exit(interruption);
  interruption = 128 + os.constants.signals[signal];
  stop.abort();
}
// After a hang-up the terminal is gone: the bar's last write must not fail the clean-up.
process.stderr.on('error', () => {});

// Runs one asynchronous operation, handing it the signal that stops the
// command and, on a terminal unless -q, a progress callback.
async function timed(label, operation) {
  const start = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - start) / 1e6;
  const bar = !quiet && process.stderr.isTTY ? new ProgressBar(label, elapsed) : null;
  try {
    const result = await operation({ signal: stop.signal, onProgress: bar ? (p) => bar.update(p) : undefined });
    return { result, ms: elapsed() };
  } finally {
    bar?.clear();
  }
}

// The arguments of this script as the kernel holds them, or null where
// they cannot be had. Node decodes arguments as UTF-8, so bytes that are
// none become U+FFFD and would name another file; on Linux the bytes are
// in /proc/self/cmdline, where the script's own arguments come last.
function rawArguments() {
  const count = process.argv.length - 2;
  if (process.platform !== 'linux') return null;
  let words;
  try {
    words = fs.readFileSync('/proc/self/cmdline');
  } catch {
    return null;
  }
  const parts = [];
  for (let start = 0; start < words.length;) {
    const end = words.indexOf(0, start);
    parts.push(words.subarray(start, end < 0 ? words.length : end));
    start = end < 0 ? words.length : end + 1;
  }
  return parts.length >= count ? parts.slice(parts.length - count) : null;
}

// The operands as the module and fs are handed them: a text that lost
// bytes in decoding becomes the argument's bytes, a Buffer. Operands are
// arguments in order, so each is looked for after the previous one.
function operandPaths(given) {
  if (!given.some((text) => text.includes('\ufffd'))) return given;
  const raw = rawArguments();
  const argv = process.argv.slice(2);
  let from = 0;
  return given.map((text) => {
    const at = argv.indexOf(text, from);
    if (at < 0) return text;
    from = at + 1;
    return raw !== null && text.includes('\ufffd') && raw[at].toString() === text ? Buffer.from(raw[at]) : text;
  });
}

// One path operand: `path` is what the module is handed (a string, or a
// Buffer for a name that is no UTF-8), `shown` what messages call it; an
// output that is not a regular file has a `target` (null for standard
// output) and, once written, the count of bytes written.
function operands(roles, given) {
  const paths = operandPaths(given);
  return Object.fromEntries(roles.map((role, i) => [role, { role, given: given[i], path: paths[i], shown: given[i] }]));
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

// Where an output goes that the module does not replace: standard output
// (`-`, or a path that names fd 1, written at its own position), or a
// device, FIFO or socket. Undefined for a file the module writes and renames.
function copyTarget(output) {
  if (output.given === STDIO) return null;
  const target = statOrNull(output.path);
  if (target === null || target.isDirectory()) return undefined;
  if (sameFile(target, stdoutStatus())) return null;
  return target.isFile() ? undefined : output.path;
}

function prepareOutput(output) {
  output.output = true;
  output.target = copyTarget(output);
  if (output.target === null) output.shown = 'standard output';
}

// Refuses, before anything is read, an output that would destroy a file the
// user did not hand over: one of the command's inputs, or an existing file
// without -f. `inPlace` names the input the output may be (patch OLD OLD).
// Outputs that are not regular files are written, not replaced.
function checkOutput(output, inputs, { force, inPlace = null }) {
  if (output.target !== undefined) return;
  const target = statOrNull(output.path);
  if (target === null || !target.isFile()) return;
  if (inPlace !== null && inPlace.given !== STDIO && sameFile(target, statOrNull(inPlace.path))) return;
  for (const input of inputs) {
    if (input.given !== STDIO && sameFile(target, statOrNull(input.path))) {
      throw new Refusal(`${output.role} ${output.path} is the same file as ${input.role} ${input.path}; ` +
        'refusing to overwrite an input');
    }
  }
  if (!force) throw new Refusal(`${output.role} ${output.path} already exists; use -f to replace it`);
}

// Copies an input given as `-` into a temporary file beside the output
// (where the space for the output is), or in the temporary directory.
async function readStandardInput(inputs, output) {
  const input = inputs.find((file) => file.given === STDIO);
  if (!input) return;
  // path.dirname takes strings only: beside an output named by bytes is the temporary directory.
  const beside = output && output.target === undefined && typeof output.path === 'string';
  const directory = beside ? path.dirname(output.path) : os.tmpdir();
  input.shown = 'standard input';
  input.path = await spoolStandardInput(directory, { signal: stop.signal, register: registerTemporary });
}

// Runs `operation(outputPath, calls)` through `timed`; an output with a
// target is written into a private file first and copied there once the
// operation has succeeded, its bytes counted.
async function produce(output, label, operation) {
  if (output.target === undefined) return timed(label, (calls) => operation(output.path, calls));
  output.path = await outputFile(os.tmpdir(), { register: registerTemporary });
  try {
    const done = await timed(label, (calls) => operation(output.path, calls));
    output.written = await copyToDestination(output.path, output.target, { signal: stop.signal });
    return done;
  } finally {
    removeTemporary(output.path);
  }
}

// Failures whose texts name no file, by what they concern.
const OUTPUT_CALLS = new Set(['write', 'pwrite', 'fallocate', 'ftruncate', 'fchmod', 'fchown', 'rename']);
const OUTPUT_TEXTS = new Set(['Invalid file path', 'failed to write whole buffer', 'failed to write the buffered data',
  'encoder is finished']);
const ROLE_TEXTS = [[/^Old file /, 'OLD'], [/^New file /, 'NEW'], [/^Patch /, 'PATCH']];

// The files a failure concerns, from the path of a failed call, the text,
// or the call: output calls the output, others the inputs; anything else
// (a damaged patch, zstd's texts) concerns PATCH.
function concernedFiles(error, message, files) {
  const all = Object.values(files);
  if (error?.path !== undefined) return all.filter((file) => String(file.path) === error.path);
  for (const [pattern, role] of ROLE_TEXTS) if (pattern.test(message) && files[role]) return [files[role]];
  const output = all.find((file) => file.output);
  if (error?.syscall !== undefined) {
    return OUTPUT_CALLS.has(error.syscall) && output ? [output] : all.filter((file) => file !== output);
  }
  if (OUTPUT_TEXTS.has(message) && output) return [output];
  return files.PATCH ? [files.PATCH] : [];
}

// The message of a failure, naming the file it concerns (as the user named
// it) when the text does not already end with it.
function explain(error, files) {
  const message = error?.message || error?.code || String(error);
  if (message === 'out of memory') return message;
  for (const file of Object.values(files)) {
    const named = String(file.path);
    if (message.endsWith(`: ${named}`)) return `${message.slice(0, -named.length)}${file.shown}`;
  }
  const concerned = concernedFiles(error, message, files);
  if (concerned.length === 0) return error?.path !== undefined ? `${error.path}: ${message}` : message;
  return `${concerned.map((file) => file.shown).join(' or ')}: ${message}`;
}

// The size of a file the command read or wrote: the bytes copied, or its status.
function sizeOf(file) {
  if (file.written !== undefined) return file.written;
  try {
    return bindelta().getFileSizeSync(file.path);
  } catch (error) {
    throw new NamedFileError(`${file.shown}: ${error.message}`);
  }
}

// The summary of a command: on stdout, or on stderr when the output is this
// process's stdout (the patch itself goes there).
function summarize(output, text) {
  if (output.target === null) {
    console.error(text);
    return Promise.resolve();
  }
  return print(text);
}

async function runDiff(files, options) {
  const { OLD: old, NEW: next, PATCH: patch } = files;
  prepareOutput(patch);
  checkOutput(patch, [old, next], options);
  await readStandardInput([old, next], patch);
  const { ms } = await produce(patch, 'diffing',
    (patchPath, calls) => bindelta().diff(old.path, next.path, patchPath, { ...options.diff, ...calls }));
  const [oldSize, newSize, patchSize] = [old, next, patch].map(sizeOf);
  await summarize(patch, `diff: old ${formatSize(oldSize)}, new ${formatSize(newSize)} -> ` +
    `patch ${formatSize(patchSize)} (${percentOfNew(patchSize, newSize)}) ` +
    `in ${formatDuration(ms)}`);
  return EXIT_OK;
}

// Null when the path cannot be examined; the operation then reports why.
function sizeBefore(file) {
  try {
    return bindelta().getFileSizeSync(file.path);
  } catch {
    return null;
  }
}

async function runPatch(files, options) {
  const { OLD: old, NEW: next, PATCH: patch } = files;
  prepareOutput(next);
  checkOutput(next, [patch], { ...options, inPlace: old });
  // Taken first: NEW may be the same file as OLD or PATCH (an update in place).
  const oldSize = sizeBefore(old);
  let patchSize = patch.given === STDIO ? 0 : sizeBefore(patch);
  // A patch on standard input is applied as it arrives, its bytes counted on the way.
  if (patch.given === STDIO) patch.shown = 'standard input';
  const counted = new Transform({
    transform(chunk, _encoding, callback) {
      patchSize += chunk.length;
      callback(null, chunk);
    },
  });
  const { ms } = await produce(next, 'patching', (newPath, calls) => (patch.given === STDIO
    ? pipeline(process.stdin, counted, bindelta().createPatchStream(old.path, newPath, calls))
    : bindelta().patch(old.path, newPath, patch.path, calls)));
  const newSize = sizeOf(next);
  const share = newSize === 0 ? percentOfNew(patchSize, newSize) : `patch is ${percentOfNew(patchSize, newSize)}`;
  await summarize(next, `patch: old ${formatSize(oldSize)}, patch ${formatSize(patchSize)} -> ` +
    `new ${formatSize(newSize)} (${share}) in ${formatDuration(ms)}`);
  return EXIT_OK;
}

async function runVerify(files) {
  const { OLD: old, NEW: next, PATCH: patch } = files;
  await readStandardInput([next], null);
  const { result: matches, ms } = await timed('verifying',
    (options) => bindelta().verifyPatch(old.path, next.path, patch.path, options));
  const [oldSize, newSize, patchSize] = [old, next, patch].map(sizeOf);
  const verdict = matches ? 'OK, the patch turns old into exactly new' : 'MISMATCH, the patch does not turn old into new';
  await print(`verify: ${verdict}: old ${formatSize(oldSize)}, new ${formatSize(newSize)}, ` +
    `patch ${formatSize(patchSize)} (${percentOfNew(patchSize, newSize)}) ` +
    `in ${formatDuration(ms)}`);
  return matches ? EXIT_OK : EXIT_MISMATCH;
}

async function runInfo(files, options) {
  const patch = files.PATCH;
  bindelta().checkFileAccessSync(patch.path);
  const info = bindelta().readPatchInfoSync(patch.path);
  const trailer = info.oldSize !== null;
  if (options.json) {
    await print(JSON.stringify({ path: patch.given, ...info, patch: info.compressed, trailer }));
    return info.compressed ? EXIT_OK : EXIT_NOT_A_PATCH;
  }
  const kind = !info.compressed
    ? 'not a patch (it does not begin with a zstd frame)'
    : info.format === 2
      ? 'a patch of format 2'
      : `a zstd-compressed patch${info.checksum ? ' with a content checksum' : ''}`;
  await print(`${patch.given}: ${info.size} bytes (${formatSize(info.size)}), ${kind}`);
  if (trailer) {
    await print(`  old file: ${info.oldSize} bytes (${formatSize(info.oldSize)}), hash ${info.oldHash}`);
    await print(`  new file: ${info.newSize} bytes (${formatSize(info.newSize)}), hash ${info.newHash}`);
  } else if (info.compressed) {
    await print('  no trailer: the files it joins are not recorded, so nothing checks them');
  }
  return info.compressed ? EXIT_OK : EXIT_NOT_A_PATCH;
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
  registerTemporary(dir);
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
    const rejected = await bindelta().verifyPatch(files.old, files.tampered, files.patch, { signal: stop.signal });
    if (rejected !== false) throw new Error('demo failed: verify accepted the patch for a changed new.bin');
    await print(`  verify  -> new.bin matches (${formatDuration(verified.ms)}); ` +
      'a copy with one byte changed does not');
    await print(`Round trip OK; removed ${dir}`);
    return EXIT_OK;
  } finally {
    removeTemporaries();
  }
}

// `stdin`: the operands that may be `-` for standard input; `stdout`: the
// one that may be `-` for standard output. Any other is read more than once
// or out of order (the old file where the patch points, a trailer first).
const COMMANDS = {
  diff: { paths: ['OLD', 'NEW', 'PATCH'], stdin: ['OLD', 'NEW'], stdout: 'PATCH', run: runDiff },
  patch: { paths: ['OLD', 'NEW', 'PATCH'], stdin: ['PATCH'], stdout: 'NEW', run: runPatch },
  verify: { paths: ['OLD', 'NEW', 'PATCH'], stdin: ['NEW'], run: runVerify },
  info: { paths: ['PATCH'], stdin: [], run: runInfo },
  demo: { paths: [], stdin: [], run: runDemo },
};

const SHORT_FLAGS = new Set(['f', 'q', 'h', 'v']);
const NUMBER_OPTIONS = {
  '--level': { key: 'level', max: 22 },
  '--threads': { key: 'threads', max: 8 },
  '--format': { key: 'format', max: 2 },
};
// Options of one command, and what is said when another is given them.
const COMMAND_OPTIONS = [
  { keys: ['level', 'search'], command: 'diff', message: '--level and --compact are options of diff' },
  { keys: ['format'], command: 'diff', message: '--format is an option of diff' },
  { keys: ['threads', 'integrity'], command: 'diff', message: '--threads and --no-integrity are options of diff' },
  { keys: ['json'], command: 'info', message: '--json is an option of info' },
];

// The value of --level, --threads or --format: a whole number from 1 to its
// maximum.
function numberOption(flag, value) {
  const { max } = NUMBER_OPTIONS[flag];
  if (value === undefined || !/^[0-9]+$/.test(value) || Number(value) < 1 || Number(value) > max) {
    throw new UsageError(`${flag} takes a whole number from 1 to ${max}`);
  }
  return Number(value);
}

// -qf is -q -f.
function expandShortFlags(argv) {
  return argv.flatMap((arg, i) => {
    if (!/^-[^-]{2,}$/.test(arg) || argv.slice(0, i).includes('--')) return [arg];
    const letters = [...arg.slice(1)];
    const unknown = letters.find((letter) => !SHORT_FLAGS.has(letter));
    if (unknown !== undefined) throw new UsageError(`unknown option -${unknown}`);
    return letters.map((letter) => `-${letter}`);
  });
}

function checkStandardStreams(name, command, paths) {
  const dashes = paths.filter((operand) => operand === STDIO).length;
  if (dashes > 1) throw new UsageError('only one path can be - (standard input or output)');
  const role = command.paths[paths.indexOf(STDIO)];
  if (dashes === 1 && !command.stdin.includes(role) && command.stdout !== role) {
    throw new UsageError(`${name} reads ${role} more than once or out of order, so it cannot be - (standard input)`);
  }
}

// Returns what to do: { help }, { version }, or { command, paths, options, quiet }.
function parse(argv) {
  let quietFlag = false;
  const operands = [];
  const options = { force: false, json: false };
  const given = {};
  let onlyOperands = false;
  const args = expandShortFlags(argv);
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    // --level=N is --level N.
    const equals = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const [flag, inlineValue] = equals > 0 ? [arg.slice(0, equals), arg.slice(equals + 1)] : [arg, undefined];
    if (onlyOperands || arg === STDIO || !arg.startsWith('-')) operands.push(arg);
    else if (arg === '--') onlyOperands = true;
    else if (arg === '-f' || arg === '--force') options.force = true;
    else if (Object.hasOwn(NUMBER_OPTIONS, flag)) {
      given[NUMBER_OPTIONS[flag].key] = numberOption(flag, inlineValue ?? args[++i]);
    } else if (arg === '--compact') given.search = 'compact';
    else if (arg === '--no-integrity') given.integrity = false;
    else if (arg === '--json') given.json = true;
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
  for (const { keys, command: owner, message } of COMMAND_OPTIONS) {
    if (owner !== name && keys.some((key) => Object.hasOwn(given, key))) throw new UsageError(message);
  }
  checkStandardStreams(name, command, paths);
  const { json = false, ...diff } = given;
  return { command, paths, options: { ...options, json, diff }, quiet: quietFlag };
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
    for (const signal of INTERRUPTS) process.on(signal, onInterrupt);
    const files = operands(action.command.paths, action.paths);
    try {
      return await action.command.run(files, action.options);
    } catch (error) {
      if (error instanceof UsageError || error instanceof Refusal || error instanceof NamedFileError) throw error;
      // Interrupted: the operation removed what it had begun; the bar is gone.
      if (interruption !== null) return interruption;
      throw new Error(explain(error, files));
    }
  } catch (error) {
    if (error instanceof UsageError) {
      console.error(`bindelta: ${error.message}\nRun "bindelta --help" for usage.`);
    } else {
      console.error(`bindelta: ${error?.message || error?.code || String(error)}`);
    }
    return EXIT_ERROR;
  } finally {
    removeTemporaries();
  }
}

main(process.argv.slice(2)).then((code) => {
  // An interrupted command exits now, whatever still waits (a write to an output no one reads).
  if (interruption !== null) process.exit(interruption);
  process.exitCode = code;
});
