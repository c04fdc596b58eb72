'use strict';
// What a built addon asks of the machine that loads it, read with binutils
// (readelf, objdump): its architecture, the shared libraries it needs, and
// the symbol versions it binds to. A prebuilt addon must load on glibc 2.28
// and later, so it may ask for no symbol version newer than GLIBC_2.28 and
// for no library beyond the C library and the GCC runtime.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');

const GLIBC_BASELINE = '2.28';
// The architectures that prebuilds are made for, by Node.js name.
const ARCHITECTURES = {
  x64: { machine: 62, triple: 'x86_64-linux-gnu', loader: 'ld-linux-x86-64.so.2' },
  arm64: { machine: 183, triple: 'aarch64-linux-gnu', loader: 'ld-linux-aarch64.so.1' },
};
const SYSTEM_LIBRARIES = ['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'libgcc_s.so.1'];

function binutils(tool, args) {
  const result = spawnSync(tool, args, { encoding: 'utf8', maxBuffer: 64 * 2 ** 20 });
  if (result.error?.code === 'ENOENT') throw new Error(`${tool} is needed (apt-get install -y binutils)`);
  if (result.error || result.status !== 0) throw new Error(`${tool} ${args.join(' ')} failed: ${result.stderr}`);
  return result.stdout;
}

// The Node.js name of the ELF file's architecture, or null for another one.
function architectureOf(file) {
  const header = Buffer.alloc(20);
  const descriptor = fs.openSync(file, 'r');
  try {
    fs.readSync(descriptor, header, 0, header.length, 0);
  } finally {
    fs.closeSync(descriptor);
  }
  if (header.readUInt32BE(0) !== 0x7f454c46) return null;
  const machine = header.readUInt16LE(18);
  return Object.keys(ARCHITECTURES).find((arch) => ARCHITECTURES[arch].machine === machine) ?? null;
}

function neededLibraries(file) {
  return [...binutils('readelf', ['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)]
    .map((match) => match[1]);
}

// Every versioned symbol the file takes from another object, as
// { symbol, version } (objdump -T prints "(GLIBC_2.17) pthread_create" for
// a non-default version and "GLIBC_2.17 memcpy" otherwise).
function importedVersions(file) {
  const imports = [];
  for (const line of binutils('objdump', ['-T', file]).split('\n')) {
    const match = /\*UND\*\s+\S+\s+\(?([A-Z][A-Z_]*_[0-9][0-9.]*)\)?\s+(\S+)$/.exec(line);
    if (match) imports.push({ version: match[1], symbol: match[2] });
  }
  return imports;
}

function newerThan(version, baseline) {
  const a = version.split('.').map(Number);
  const b = baseline.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) > (b[i] ?? 0);
  }
  return false;
}

// What keeps the file from being a prebuild for `arch` that loads on glibc
// 2.28 and later: a list of problems, empty when there are none.
// Whether the dynamic loader keeps it loaded once loaded (DF_1_NODELETE):
// threads it started may outlive the Worker that loaded it.
function neverUnloaded(file) {
  return /\(FLAGS_1\)\s+Flags:.*\bNODELETE\b/.test(binutils('readelf', ['-d', file]));
}

function prebuildProblems(file, arch) {
  const problems = [];
  const found = architectureOf(file);
  if (found !== arch) return [`${file} is built for ${found ?? 'an unknown architecture'}, not ${arch}`];
  const allowed = new Set([...SYSTEM_LIBRARIES, ARCHITECTURES[arch].loader]);
  const extra = neededLibraries(file).filter((library) => !allowed.has(library));
  if (extra.length > 0) problems.push(`${file} needs ${extra.join(', ')} at run time`);
  if (!neverUnloaded(file)) problems.push(`${file} may be unloaded while its threads run (link with -z nodelete)`);
  const newer = importedVersions(file)
    .filter(({ version }) => version.startsWith('GLIBC_') && newerThan(version.slice(6), GLIBC_BASELINE))
    .map(({ symbol, version }) => `${symbol}@${version}`);
  if (newer.length > 0) problems.push(`${file} needs glibc newer than ${GLIBC_BASELINE}: ${newer.join(', ')}`);
  return problems;
}

module.exports = { ARCHITECTURES, GLIBC_BASELINE, architectureOf, neededLibraries, importedVersions, prebuildProblems };
