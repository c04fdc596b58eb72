#!/usr/bin/env node
'use strict';
// A diff, patch and verify round trip on 4 MiB of generated data (enough for
// the diff's worker threads), through the module named on the command line:
// a package name or the path of an addon. Prints which addon served it and
// the Node.js and C library it ran on; exits non-zero on any mismatch. CI
// runs it in places the test suite does not reach (an installed package on
// arm64, an older C library).
//
//   node scripts/round_trip.js bindelta | path/to/bindelta.node
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');

async function roundTrip(name) {
  // Resolved as a file in the working directory would, not from this
  // checkout (whose own package name is bindelta too).
  const bindelta = createRequire(path.join(process.cwd(), 'round-trip.js'))(name);
  const addon = Object.keys(require.cache).find((file) => file.endsWith('.node'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bindelta-round-trip-'));
  try {
    const [oldFile, newFile, patchFile, rebuilt] = ['old', 'new', 'patch', 'rebuilt'].map((name) => path.join(dir, name));
    const old = Buffer.alloc(4 * 2 ** 20);
    for (let i = 0; i < old.length; i += 4) old.writeUInt32LE(Math.imul(i, 2654435761) >>> 0, i);
    const next = Buffer.from(old);
    for (let i = 0; i < next.length; i += 65536) next[i] ^= 0x5a;
    fs.writeFileSync(oldFile, old);
    fs.writeFileSync(newFile, next);
    bindelta.diffSync(oldFile, newFile, patchFile);
    await bindelta.patch(oldFile, rebuilt, patchFile);
    assert.ok(fs.readFileSync(rebuilt).equals(next), 'the rebuilt file equals the new one');
    assert.equal(await bindelta.verifyPatch(oldFile, newFile, patchFile), true);
    assert.ok(fs.statSync(patchFile).size < next.length / 20, 'the patch is small');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  console.log(`round trip OK with ${addon}, Node.js ${process.version} ${process.arch}, glibc ${glibc}`);
}

roundTrip(process.argv[2] ?? 'bindelta').catch((error) => {
  console.error(`round trip failed: ${error.stack}`);
  process.exit(1);
});
