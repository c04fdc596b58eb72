#!/usr/bin/env node
'use strict';
// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// real patches made by the module for a few old/new pairs, their control
// streams, and hand-made edge cases. Needs the addon (BINDELTA_ADDON names
// a build) and the zstd command. Layouts: see test/support/fuzz_checks.h.
//   node fuzz/make_corpus.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  loadBindelta, randomBytes, SIGN, rawEntry, entry, WORKED, zstdFrame, zstdCompress, zstdDecompress, HOSTILE_OLD, hostileStreams,
} = require('../test/js/helpers');

const bindelta = loadBindelta();
const corpus = path.join(__dirname, 'corpus');

function oldLength(old) {
  return Buffer.from([old.length & 0xff, old.length >> 8]);
}

const letters = Buffer.from('abcdefghijklmnop');
const PAIRS = {
  'worked-example': [letters, Buffer.from(WORKED.new)],
  'both-empty': [Buffer.alloc(0), Buffer.alloc(0)],
  'empty-old': [Buffer.alloc(0), Buffer.from('hello, world')],
  'empty-new': [Buffer.from('something old'), Buffer.alloc(0)],
  'identical': [Buffer.from('abc'), Buffer.from('abc')],
  'repeated-byte': [Buffer.alloc(64, 'a'), Buffer.alloc(80, 'a')],
  'swapped-halves': [Buffer.from('0123456789abcdefghij'), Buffer.from('abcdefghij0123456789')],
  'truncation': [Buffer.from('abcdefghijklmnopqrstuvwxyz'), Buffer.from('abcdefghijklm')],
  'extension': [Buffer.from('abcdefghijklm'), Buffer.from('abcdefghijklmnopqrstuvwxyz')],
  'nothing-shared': [Buffer.from('ABCDEFGHIJKLMNOPQRSTUVWXYZ'), Buffer.from('abcdefghijklmnopqrstuvwxyz')],
  'fox-to-cat': [Buffer.from('The quick brown fox jumps over the lazy dog'),
    Buffer.from('The quick brown cat jumps over the lazy dog!')],
  'random-edits': (() => {
    const old = randomBytes(600, 7);
    const edited = Buffer.concat([old.subarray(0, 200), Buffer.from('inserted'), old.subarray(230, 500),
      randomBytes(40, 8), old.subarray(100, 180)]);
    edited[50] ^= 0x55;
    return [old, edited];
  })(),
};

// Entries no writer makes: the hostile catalogue, and a seek word of only
// the sign bit, which moves by zero.
const STREAMS = {
  ...Object.fromEntries(hostileStreams.map(([name, stream]) => [name, [Buffer.from(HOSTILE_OLD), stream]])),
  'only-sign-bit-seek': [letters, Buffer.concat([rawEntry(2, 0, SIGN, Buffer.alloc(2)), entry(2, 0, 0, [1, 1])])],
};

// fuzz_memory_operations: a mode byte (bits 0-1: 0 patch bytes, 1 a control
// stream in a frame, 2 a diff round trip; the rest: trailer and copy for a
// stream, settings for a diff), a cancellation byte (0 never, 1 before the
// call, more a point during it) and a limit byte (255: 64 MiB).
const MEMORY = {
  patch: 0x00,
  stream: 0x01,
  streamTrailer: 0x05,
  streamShortTrailer: 0x0d,
  streamTrailerCopy: 0x15,
  streamCopy: 0x11,
  diff: 0x02,
  diffIntegrity: 0x06,
  diffCompactThreads: 0x4e,
};

function memorySeed(name, mode, cancel, old, rest, limit = 0xff) {
  writeSeed('fuzz_memory_operations', name, Buffer.concat([Buffer.from([mode, cancel, limit]), oldLength(old), old, rest]));
}

function writeSeed(target, name, bytes) {
  const dir = path.join(corpus, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), bytes);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-corpus-'));
const streams = {};
try {
  for (const [name, [old, next]] of Object.entries(PAIRS)) {
    const files = { old: path.join(work, 'old'), next: path.join(work, 'new'), patch: path.join(work, 'patch') };
    fs.writeFileSync(files.old, old);
    fs.writeFileSync(files.next, next);
    bindelta.diffSync(files.old, files.next, files.patch);
    const patch = fs.readFileSync(files.patch);
    const stream = zstdDecompress(patch);
    streams[name] = stream;
    writeSeed('fuzz_round_trip', name, Buffer.concat([oldLength(old), old, next]));
    writeSeed('fuzz_patch_file', name, Buffer.concat([oldLength(old), old, patch]));
    writeSeed('fuzz_apply_patch', name, Buffer.concat([oldLength(old), Buffer.from([0]), old, stream]));
    // The second format: the stream made into a patch with each codec in
    // blocks of 98 bytes, and a patch the diff writes in it.
    for (let codec = 0; codec < 5; codec++) {
      writeSeed('fuzz_split_patch', `${name}-codec-${codec}`, Buffer.concat([oldLength(old), Buffer.from([codec + 5]), old, stream]));
    }
    bindelta.diffSync(files.old, files.next, files.patch, { format: 2 });
    writeSeed('fuzz_split_patch', `${name}-format-2`, Buffer.concat([oldLength(old), Buffer.from([0]), old, fs.readFileSync(files.patch)]));
    memorySeed(`${name}-diff`, MEMORY.diff, 0, old, next);
    memorySeed(`${name}-diff-integrity-cancelled`, MEMORY.diffIntegrity, 0x30, old, next);
    memorySeed(`${name}-patch`, MEMORY.patch, 0, old, patch);
    memorySeed(`${name}-stream-trailer`, MEMORY.streamTrailer, 0, old, stream);
    if (name === 'fox-to-cat') {
      // A trailer is the last frame; anything after it is damage.
      const emptySkippable = Buffer.from([0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0]);
      const behind = { 'then-empty-frame': emptySkippable, 'twice': patch.subarray(-72) };
      for (const [what, tail] of Object.entries(behind)) {
        writeSeed('fuzz_patch_file', `${name}-trailer-${what}`, Buffer.concat([oldLength(old), old, patch, tail]));
      }
    }
  }
  // The same stream read one byte at a time with interruptions, and in odd
  // chunks.
  const [old, next] = PAIRS['random-edits'];
  const stream = streams['random-edits'];
  for (const [name, delivery] of [['bytewise-eintr', 0x81], ['chunks-of-7', 7]]) {
    writeSeed('fuzz_apply_patch', `random-edits-${name}`,
      Buffer.concat([oldLength(old), Buffer.from([delivery]), old, stream]));
  }

  // The buffer functions: every way of the stream through patch_bytes, a
  // limit below its new bytes, and the diff with each setting, cancelled
  // before, early and late.
  const streamModes = Object.entries(MEMORY).filter(([kind]) => kind.startsWith('stream'));
  for (const [kind, mode] of streamModes) {
    memorySeed(`random-edits-${kind.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`, mode, 0, old, stream);
  }
  memorySeed('random-edits-stream-over-limit', MEMORY.stream, 0, old, stream, 4);
  for (const [cancel, when] of [[1, 'before'], [2, 'at-once'], [0x42, 'late']]) {
    memorySeed(`random-edits-diff-cancelled-${when}`, MEMORY.diffCompactThreads, cancel, old, next);
    memorySeed(`random-edits-patch-cancelled-${when}`, MEMORY.patch, cancel, old, zstdCompress(stream, '-3'));
  }

  for (const [name, [streamOld, hostile]] of Object.entries(STREAMS)) {
    memorySeed(name, MEMORY.stream, 0x10, streamOld, hostile);
    writeSeed('fuzz_apply_patch', name, Buffer.concat([oldLength(streamOld), Buffer.from([0]), streamOld, hostile]));
    writeSeed('fuzz_patch_file', name, Buffer.concat([oldLength(streamOld), streamOld, zstdCompress(hostile, '-3')]));
  }

  // Patch files that are damaged as files: the control stream is fine.
  const good = zstdCompress(WORKED.stream, '-3');
  const withChecksum = zstdCompress(entry(0, 3, 0, 'abc'), '-3', '--check');
  const badChecksum = Buffer.from(withChecksum);
  badChecksum[badChecksum.length - 1] ^= 0xff;
  const FILES = {
    'empty-file': Buffer.alloc(0),
    'cut-frame': good.subarray(0, good.length - 3),
    'trailing-garbage': Buffer.concat([good, Buffer.from('garbage')]),
    'two-frames': Buffer.concat([good, zstdCompress(entry(0, 1, 0)), zstdCompress('!')]),
    'checksum': withChecksum,
    'wrong-checksum': badChecksum,
    'window-too-large': zstdFrame('', 28),
    'text-file': Buffer.from('This is not a patch.\n'),
  };
  for (const [name, bytes] of Object.entries(FILES)) {
    writeSeed('fuzz_patch_file', name, Buffer.concat([oldLength(letters), letters, bytes]));
    memorySeed(name, MEMORY.patch, 0x10, letters, bytes);
  }

  // fuzz_code_transform: whole files, the small ELF and PE builds.
  const executables = path.join(__dirname, '..', 'test', 'fixtures', 'executables');
  writeSeed('fuzz_code_transform', 'small-elf', fs.readFileSync(path.join(executables, 'small.elf')));
  writeSeed('fuzz_code_transform', 'small-pe', fs.readFileSync(path.join(executables, 'small.exe')));
  // The transform's parameters: old code [0, 8), new code [0, 8) and [8, 48).
  const codeRange = (offset, size, address) => {
    const record = Buffer.alloc(24);
    record.writeBigUInt64LE(BigInt(offset), 0);
    record.writeBigUInt64LE(BigInt(size), 8);
    record.writeBigUInt64LE(BigInt(address), 16);
    return record;
  };
  writeSeed('fuzz_code_transform', 'parameters-record', Buffer.concat([Buffer.from([1]), codeRange(0, 8, 0x401000),
    Buffer.from([2]), codeRange(0, 8, 0x401000), codeRange(8, 40, 0x7ffffff0)]));
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
