#!/usr/bin/env node
'use strict';
// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// real patches made by the module for a few old/new pairs, their control
// streams, and hand-made edge cases. Needs the addon (BINDELTA_ADDON names
// a build) and the zstd command. Layouts: see fuzz/checks.h.
//   node fuzz/make_corpus.js
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { loadBindelta, randomBytes } = require('../test/js/helpers');

const bindelta = loadBindelta();
const corpus = path.join(__dirname, 'corpus');

function oldLength(old) {
  return Buffer.from([old.length & 0xff, old.length >> 8]);
}

function word(value) {
  const bytes = Buffer.alloc(8);
  bytes.writeBigUInt64LE(BigInt.asUintN(64, value));
  return bytes;
}

// A control block from three raw words; a negative seek in sign and
// magnitude.
function block(add, copy, seek) {
  const seekWord = seek < 0n ? (-seek) | (1n << 63n) : seek;
  return Buffer.concat([word(add), word(copy), word(seekWord)]);
}

const letters = Buffer.from('abcdefghijklmnop');
const PAIRS = {
  'worked-example': [letters, Buffer.from('XXabcdefghijklmnop')],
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

// Entries no writer makes: overflowing sums, huge lengths, bad seeks, cuts.
const MAX = (1n << 64n) - 1n;
const STREAMS = {
  'length-sum-overflows': [letters, block(MAX, 1n, 0n)],
  'add-length-bit63': [letters, Buffer.concat([block(1n << 63n, 0n, 0n), Buffer.alloc(32)])],
  'copy-length-bit63': [letters, Buffer.concat([block(0n, 1n << 63n, 0n), Buffer.alloc(32)])],
  'seek-far-below-zero': [letters, Buffer.concat([block(2n, 0n, -(1n << 62n)), Buffer.alloc(2)])],
  'seek-overflows': [letters, Buffer.concat([block(2n, 0n, (1n << 63n) - 1n), Buffer.alloc(2)])],
  'cursor-beyond-then-empty-add': [letters, Buffer.concat([block(0n, 1n, 1000n), Buffer.from('x'),
    block(0n, 1n, 0n), Buffer.from('y')])],
  'cursor-max-then-huge-add': [letters, Buffer.concat([block(0n, 0n, (1n << 63n) - 1n),
    block((1n << 63n) + 5n, 0n, 0n), Buffer.alloc(8)])],
  'add-range-one-too-long': [letters, Buffer.concat([block(17n, 0n, 0n), Buffer.alloc(17)])],
  'cut-control-block': [letters, block(0n, 2n, 0n).subarray(0, 13)],
  'only-sign-bit-seek': [letters, Buffer.concat([block(2n, 0n, 0n).fill(0x80, 23, 24), Buffer.alloc(2),
    block(2n, 0n, 0n), Buffer.from([1, 1])])],
};

function zstd(args, input) {
  return execFileSync('zstd', [...args, '-c'], { input, maxBuffer: 1 << 26 });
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
    const stream = zstd(['-d', '-q'], patch);
    streams[name] = stream;
    writeSeed('fuzz_round_trip', name, Buffer.concat([oldLength(old), old, next]));
    writeSeed('fuzz_patch_file', name, Buffer.concat([oldLength(old), old, patch]));
    writeSeed('fuzz_apply_patch', name, Buffer.concat([oldLength(old), Buffer.from([0]), old, stream]));
  }
  // The same stream read one byte at a time with interruptions, and in odd
  // chunks.
  const [old] = PAIRS['random-edits'];
  const stream = streams['random-edits'];
  for (const [name, delivery] of [['bytewise-eintr', 0x81], ['chunks-of-7', 7]]) {
    writeSeed('fuzz_apply_patch', `random-edits-${name}`,
      Buffer.concat([oldLength(old), Buffer.from([delivery]), old, stream]));
  }

  for (const [name, [streamOld, hostile]] of Object.entries(STREAMS)) {
    writeSeed('fuzz_apply_patch', name, Buffer.concat([oldLength(streamOld), Buffer.from([0]), streamOld, hostile]));
    writeSeed('fuzz_patch_file', name, Buffer.concat([oldLength(streamOld), streamOld, zstd(['-q', '-3'], hostile)]));
  }

  // Patch files that are damaged as files: the control stream is fine.
  const good = zstd(['-q', '-3'], Buffer.concat([block(0n, 2n, 0n), Buffer.from('XX'), block(16n, 0n, -16n),
    Buffer.alloc(16)]));
  const withChecksum = zstd(['-q', '-3', '--check'], Buffer.concat([block(0n, 3n, 0n), Buffer.from('abc')]));
  const badChecksum = Buffer.from(withChecksum);
  badChecksum[badChecksum.length - 1] ^= 0xff;
  const FILES = {
    'empty-file': Buffer.alloc(0),
    'cut-frame': good.subarray(0, good.length - 3),
    'trailing-garbage': Buffer.concat([good, Buffer.from('garbage')]),
    'two-frames': Buffer.concat([good.subarray(0), zstd(['-q'], block(0n, 1n, 0n)), zstd(['-q'], Buffer.from('!'))]),
    'checksum': withChecksum,
    'wrong-checksum': badChecksum,
    // Magic, no content size, window descriptor for 2^28 bytes, one raw block.
    'window-too-large': Buffer.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x90, 0x01, 0x00, 0x00]),
    'text-file': Buffer.from('This is not a patch.\n'),
  };
  for (const [name, bytes] of Object.entries(FILES)) {
    writeSeed('fuzz_patch_file', name, Buffer.concat([oldLength(letters), letters, bytes]));
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
