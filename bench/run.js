#!/usr/bin/env node
'use strict';
// npm run bench [-- options]
//
// Measures bindelta against other delta tools on real pairs of consecutive
// versions of files shipped in npm packages. Every figure is also given as
// a ratio against a peer measured in the same run on the same files, as
// these machines are shared and absolute times drift.
//
//   --quick          skip the pair of large native binaries
//   --runs N         runs per measurement, median reported (default 3)
//   --huge-runs N    the same for the large pair (default 1)
//   --sa-runs N      runs of each suffix array construction (default 5)
//   --only a,b       only the named pairs (esbuild, typescript, rspack, next-swc,
//                    next-swc-patch, next-minor, next-patch)
//   --no-sizes       skip the table of patch sizes by level and search
//   --no-setup       do not apt-get the peer programs
//   --no-build       use the build in --build-dir as it is
//   --build-dir DIR  where the addon and the native helpers are built
//                    (default build-bench)
//
// Downloads are cached in bench/.cache (git-ignored). The peers, Debian's
// bsdiff, xdelta3, zstd and libdivsufsort, are installed here, never by the
// module's own install. A peer that is missing or fails is reported, and
// the run goes on.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const cacheDir = path.join(__dirname, '.cache');

// Consecutive versions of files that change the way real updates do.
const PAIRS = [
  { name: 'esbuild', pkg: '@esbuild/linux-x64', from: '0.25.0', to: '0.25.1', member: 'package/bin/esbuild' },
  { name: 'typescript', pkg: 'typescript', from: '5.8.3', to: '5.9.2', member: 'package/lib/typescript.js' },
  // A rebuild of a 50 MB native module: nearly every byte moves.
  { name: 'rspack', pkg: '@rspack/binding-linux-x64-gnu', from: '2.2.9', to: '2.3.0',
    member: 'package/rspack.linux-x64-gnu.node', huge: true },
  // A 100 MB native module across a minor version, and across a patch
  // release (few changes).
  { name: 'next-swc', pkg: '@next/swc-linux-x64-gnu', from: '16.4.6', to: '16.5.0',
    member: 'package/next-swc.linux-x64-gnu.node', huge: true },
  { name: 'next-swc-patch', pkg: '@next/swc-linux-x64-gnu', from: '16.5.2', to: '16.5.3',
    member: 'package/next-swc.linux-x64-gnu.node', huge: true },
];

// A 101 -> 104 MB native module across a minor version, and the same module
// across a patch release with few changes; measured in the size table.
const SIZE_PAIRS = [
  { name: 'next-minor', pkg: '@next/swc-linux-x64-gnu', from: '16.4.6', to: '16.5.0',
    member: 'package/next-swc.linux-x64-gnu.node', huge: true },
  { name: 'next-patch', pkg: '@next/swc-linux-x64-gnu', from: '16.5.2', to: '16.5.3',
    member: 'package/next-swc.linux-x64-gnu.node', huge: true },
];

const APT_PEERS = ['bsdiff', 'xdelta3', 'zstd', 'time', 'libdivsufsort-dev'];
const HDIFF_DIR = path.join(root, '..', 'shared', 'peers');

// Each peer: how to make a patch from old to new, and how to apply it.
const PEERS = [
  { name: 'bsdiff', programs: ['bsdiff', 'bspatch'],
    diff: (o, n, p) => ['bsdiff', [o, n, p]],
    patch: (o, p, out) => ['bspatch', [o, out, p]] },
  { name: 'xdelta3', programs: ['xdelta3'],
    diff: (o, n, p) => ['xdelta3', ['-e', '-f', '-s', o, n, p]],
    patch: (o, p, out) => ['xdelta3', ['-d', '-f', '-s', o, p, out]] },
  { name: 'zstd -3', programs: ['zstd'],
    diff: (o, n, p) => ['zstd', ['-q', '-f', '-3', `--patch-from=${o}`, n, '-o', p]],
    patch: (o, p, out) => ['zstd', ['-q', '-f', '-d', `--patch-from=${o}`, p, '-o', out]] },
  { name: 'zstd -19 --long=31', programs: ['zstd'],
    diff: (o, n, p) => ['zstd', ['-q', '-f', '-19', '--long=31', `--patch-from=${o}`, n, '-o', p]],
    patch: (o, p, out) => ['zstd', ['-q', '-f', '-d', '--long=31', `--patch-from=${o}`, p, '-o', out]] },
];

function parseArgs(argv) {
  const options = { quick: false, runs: 3, hugeRuns: 1, saRuns: 5, only: null, setup: true, build: true, sizes: true,
    buildDir: path.join(root, 'build-bench') };
  const count = (value, flag) => {
    const n = Number.parseInt(value, 10);
    if (!(n >= 1)) throw new Error(`${flag} needs a count of at least 1`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--quick') options.quick = true;
    else if (arg === '--runs') options.runs = count(argv[++i], arg);
    else if (arg === '--huge-runs') options.hugeRuns = count(argv[++i], arg);
    else if (arg === '--sa-runs') options.saRuns = count(argv[++i], arg);
    else if (arg === '--only') options.only = String(argv[++i]).split(',');
    else if (arg === '--no-setup') options.setup = false;
    else if (arg === '--no-sizes') options.sizes = false;
    else if (arg === '--no-build') options.build = false;
    else if (arg === '--build-dir') options.buildDir = path.resolve(argv[++i]);
    else throw new Error(`unknown option ${arg}`);
  }
  return options;
}

function log(message) {
  process.stderr.write(`bench: ${message}\n`);
}

function run(command, args, { capture = true, cwd = root } = {}) {
  const result = spawnSync(command, args, { cwd, encoding: capture ? 'utf8' : undefined,
    stdio: capture ? ['ignore', 'pipe', 'pipe'] : 'inherit', maxBuffer: 64 << 20 });
  return result;
}

function hasProgram(name) {
  return run('sh', ['-c', `command -v ${name}`]).status === 0;
}

// ---- setup ---------------------------------------------------------------

function setupPeers() {
  const missing = APT_PEERS.filter((pkg) => run('dpkg', ['-s', pkg]).status !== 0);
  if (missing.length === 0) return;
  if (process.getuid?.() !== 0 || !hasProgram('apt-get')) {
    log(`missing peer packages ${missing.join(' ')}; install with: sudo apt-get install -y ${missing.join(' ')}`);
    return;
  }
  log(`installing ${missing.join(' ')}`);
  if (run('apt-get', ['install', '-y', '-qq', ...missing]).status !== 0) {
    run('apt-get', ['update', '-qq']);
    if (run('apt-get', ['install', '-y', '-qq', ...missing]).status !== 0) log(`apt-get install ${missing.join(' ')} failed`);
  }
}

function build(options) {
  if (!options.build) return;
  log(`building into ${path.relative(root, options.buildDir)}`);
  const result = run('node', [path.join(root, 'scripts', 'build.js'), '--build-dir', options.buildDir, '-DBINDELTA_BENCH=ON'],
    { capture: false });
  if (result.status !== 0) throw new Error('the build failed');
}

// ---- inputs --------------------------------------------------------------

function packageFile(pkg, version, member) {
  const dir = path.join(cacheDir, 'files', pkg.replace(/[@/]/g, '_'), version);
  const file = path.join(dir, path.basename(member));
  if (fs.existsSync(file)) return file;
  fs.mkdirSync(dir, { recursive: true });
  const tarballs = path.join(cacheDir, 'tarballs');
  fs.mkdirSync(tarballs, { recursive: true });
  log(`npm pack ${pkg}@${version}`);
  const packed = run('npm', ['pack', `${pkg}@${version}`, '--pack-destination', tarballs, '--silent'], { cwd: tarballs });
  const tarball = packed.stdout.trim().split('\n').pop();
  if (packed.status !== 0 || !tarball) throw new Error(`npm pack ${pkg}@${version} failed: ${packed.stderr.trim()}`);
  const unpack = fs.mkdtempSync(path.join(cacheDir, 'unpack-'));
  try {
    const untar = run('tar', ['-xzf', path.join(tarballs, tarball), '-C', unpack, member]);
    if (untar.status !== 0) throw new Error(`${member} is not in ${tarball}: ${untar.stderr.trim()}`);
    fs.renameSync(path.join(unpack, member), file);
  } finally {
    fs.rmSync(unpack, { recursive: true, force: true });
  }
  return file;
}

// ---- measuring -----------------------------------------------------------

const timeProgram = fs.existsSync('/usr/bin/time') ? '/usr/bin/time' : null;

// Runs one child process; wall time from here, peak RSS from GNU time.
function measure(command, args) {
  const rssFile = path.join(os.tmpdir(), `bindelta-bench-rss-${process.pid}`);
  const full = timeProgram ? [timeProgram, ['-f', '%M', '-o', rssFile, command, ...args]] : [command, args];
  const start = process.hrtime.bigint();
  const result = run(full[0], full[1]);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  let rssKB = null;
  if (timeProgram && fs.existsSync(rssFile)) {
    const lines = fs.readFileSync(rssFile, 'utf8').trim().split('\n');
    rssKB = Number.parseInt(lines[lines.length - 1], 10);
    fs.rmSync(rssFile, { force: true });
  }
  if (result.error) return { ok: false, error: result.error.message };
  if (result.status !== 0) return { ok: false, error: (result.stderr || result.stdout || `exit ${result.status}`).trim().split('\n').pop() };
  return { ok: true, ms, rssKB, stdout: result.stdout };
}

function median(values) {
  const sorted = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Median of `runs` measurements; the first failure ends the series.
function series(runs, once) {
  const times = [];
  const rss = [];
  for (let i = 0; i < runs; i++) {
    const m = once();
    if (!m.ok) return m;
    times.push(m.ms);
    rss.push(m.rssKB);
  }
  return { ok: true, ms: median(times), rssKB: median(rss) };
}

function sameFile(a, b) {
  try {
    if (fs.statSync(a).size !== fs.statSync(b).size) return false;
    return fs.readFileSync(a).equals(fs.readFileSync(b));
  } catch {
    return false;
  }
}

function sizeOf(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return null;
  }
}

// ---- the tools -----------------------------------------------------------

// `pin`: the CPU list to run the call on (taskset -c), as for one core.
function addonCall(options, op, args, pin = null) {
  const call = [process.execPath, [path.join(__dirname, 'addon_op.js'), addonPath(options), op, ...args]];
  const m = pin === null ? measure(...call) : measure('taskset', ['-c', pin, call[0], ...call[1]]);
  let reply = {};
  try {
    reply = JSON.parse(m.stdout ?? '{}');
  } catch { /* reported below */ }
  if (!m.ok || reply.error) return { ok: false, error: reply.error || m.error };
  // The call's own time: the interpreter's start-up is not the module's.
  return { ok: true, ms: reply.ms, rssKB: m.rssKB, result: reply.result };
}

function addonPath(options) {
  return process.env.BINDELTA_ADDON ? path.resolve(process.env.BINDELTA_ADDON)
    : path.join(options.buildDir, 'Release', 'bindelta.node');
}

function nativeHelper(options, name) {
  const file = path.join(options.buildDir, 'bench', name);
  return fs.existsSync(file) ? file : null;
}

function benchBindelta(options, pair, work, runs, checks) {
  const patchFile = path.join(work, 'bindelta.patch');
  const outFile = path.join(work, 'bindelta.out');
  const row = { name: 'bindelta' };
  row.diff = series(runs, () => addonCall(options, 'diff', [pair.old, pair.new, patchFile]));
  row.size = row.diff.ok ? sizeOf(patchFile) : null;
  if (!row.diff.ok) return row;
  row.patch = series(runs, () => addonCall(options, 'patch', [pair.old, outFile, patchFile]));
  if (row.patch.ok) checks.push(`bindelta patch rebuilds the new file: ${sameFile(outFile, pair.new) ? 'ok' : 'FAILED'}`);
  row.verify = series(runs, () => {
    const call = addonCall(options, 'verify', [pair.old, pair.new, patchFile]);
    return call.ok && call.result !== true ? { ok: false, error: `verifyPatchSync returned ${call.result}` } : call;
  });
  checks.push(row.verify.ok ? 'bindelta verifyPatchSync of its patch: true' : `bindelta verifyPatchSync: ${row.verify.error}`);
  checkControlStream(options, pair, work, patchFile, checks);
  return row;
}

// The control stream in bindelta's patch must be the one the reference
// construction (prefix-doubling sort, then the search) gives.
function checkControlStream(options, pair, work, patchFile, checks) {
  const helper = nativeHelper(options, 'control_stream');
  if (!helper) {
    checks.push('control stream check skipped: control_stream not built');
    return;
  }
  if (!hasProgram('zstd')) {
    checks.push('control stream check skipped: zstd not installed');
    return;
  }
  const ours = path.join(work, 'bindelta.control');
  const unpacked = run('sh', ['-c', 'zstd -dc "$1" > "$2"', 'sh', patchFile, ours]);
  if (unpacked.status !== 0) {
    checks.push(`control stream check failed: zstd -dc: ${unpacked.stderr.trim()}`);
    return;
  }
  const reference = referenceControlStream(helper, pair, work, checks);
  if (reference) checks.push(`control stream equals the reference construction's: ${sameFile(ours, reference) ? 'ok' : 'DIFFERS'}`);
}

function referenceControlStream(helper, pair, work, checks) {
  if (pair.reference !== undefined) return pair.reference;
  pair.reference = null;
  const reference = path.join(work, 'reference.control');
  log(`${pair.name}: reference control stream (prefix-doubling sort)`);
  const made = run(helper, ['--reference', pair.old, pair.new, reference]);
  if (made.status !== 0) {
    checks.push(`reference control stream failed: ${made.stderr.trim()}`);
    return null;
  }
  const fast = path.join(work, 'fast.control');
  const fastMade = run(helper, ['--fast', pair.old, pair.new, fast]);
  checks.push(fastMade.status !== 0 ? `induced-sort control stream failed: ${fastMade.stderr.trim()}`
    : `induced-sort control stream equals the reference: ${sameFile(fast, reference) ? 'ok' : 'DIFFERS'}`);
  pair.reference = reference;
  return reference;
}

function benchPeer(peer, pair, work, runs) {
  const row = { name: peer.name };
  const missing = peer.programs.filter((p) => !hasProgram(p));
  if (missing.length > 0) {
    row.diff = { ok: false, error: `not installed (${missing.join(', ')})` };
    return row;
  }
  const slug = peer.name.replace(/[^a-z0-9]+/gi, '_');
  const patchFile = path.join(work, `${slug}.patch`);
  const outFile = path.join(work, `${slug}.out`);
  row.diff = series(runs, () => measure(...peer.diff(pair.old, pair.new, patchFile)));
  if (!row.diff.ok) return row;
  row.size = sizeOf(patchFile);
  row.patch = series(runs, () => measure(...peer.patch(pair.old, patchFile, outFile)));
  if (row.patch.ok && !sameFile(outFile, pair.new)) row.patch = { ok: false, error: 'output differs from the new file' };
  return row;
}

// ---- reporting -----------------------------------------------------------

const MiB = 1024 * 1024;

function seconds(m) {
  return m && m.ok && m.ms !== null ? (m.ms / 1000).toFixed(2) : '-';
}

function mebibytes(m, baselineKB = 0) {
  return m && m.ok && m.rssKB !== null ? ((m.rssKB - baselineKB) / 1024).toFixed(0) : '-';
}

function ratio(ours, theirs) {
  if (ours === null || theirs === null || ours === undefined || theirs === undefined || theirs <= 0) return '-';
  return (ours / theirs).toFixed(2);
}

function table(headers, rows) {
  const widths = headers.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ');
  return [line(headers), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line)].join('\n');
}

function reportPair(pair, rows, checks, runs, baselineKB) {
  const ours = rows[0];
  const value = (m, key) => (m && m.ok ? m[key] : null);
  const net = (m) => (m && m.ok && m.rssKB !== null ? m.rssKB - baselineKB : null);
  const lines = rows.map((row) => {
    const cells = [row.name, seconds(row.diff), mebibytes(row.diff, row === ours ? baselineKB : 0),
      seconds(row.patch), mebibytes(row.patch, row === ours ? baselineKB : 0),
      row.size === null || row.size === undefined ? '-' : (row.size / MiB).toFixed(3)];
    if (row === ours) return [...cells, '', '', '', '', ''];
    return [...cells, ratio(value(ours.diff, 'ms'), value(row.diff, 'ms')), ratio(net(ours.diff), value(row.diff, 'rssKB')),
      ratio(value(ours.patch, 'ms'), value(row.patch, 'ms')), ratio(net(ours.patch), value(row.patch, 'rssKB')),
      ratio(ours.size, row.size)];
  });
  const failures = rows.flatMap((row) => ['diff', 'patch'].filter((op) => row[op] && !row[op].ok)
    .map((op) => `${row.name} ${op} failed: ${row[op].error}`));
  process.stdout.write(`\n== ${pair.name}: ${pair.pkg} ${pair.from} -> ${pair.to}, ${pair.member} ` +
    `(old ${(sizeOf(pair.old) / MiB).toFixed(1)} MiB, new ${(sizeOf(pair.new) / MiB).toFixed(1)} MiB), median of ${runs}\n`);
  process.stdout.write(`${table(['tool', 'diff s', 'diff MiB', 'patch s', 'patch MiB', 'size MiB',
    'x diff t', 'x diff mem', 'x patch t', 'x patch mem', 'x size'], lines)}\n`);
  process.stdout.write(`(x ...: bindelta / peer. bindelta's times are the calls alone, its memory is the peak RSS less ` +
    `the ${(baselineKB / 1024).toFixed(0)} MiB of an idle node process with the addon loaded.)\n`);
  if (ours.verify && ours.verify.ok) process.stdout.write(`bindelta verifyPatchSync: ${seconds(ours.verify)} s, ${mebibytes(ours.verify, baselineKB)} MiB\n`);
  for (const line of [...checks, ...failures]) process.stdout.write(`  ${line}\n`);
}

// ---- patch sizes by level and search --------------------------------------

const SIZE_SETTINGS = [
  { name: 'bindelta -3', diff: { level: 3 } },
  { name: 'bindelta -9', diff: { level: 9 } },
  { name: 'bindelta -19', diff: { level: 19 } },
  { name: 'bindelta compact -3', diff: { level: 3, search: 'compact' } },
  { name: 'bindelta compact -19', diff: { level: 19, search: 'compact' } },
  // The second format at its default level.
  { name: 'bindelta format 2 compact', diff: { format: 2, search: 'compact' } },
];

function hdiffProgram(name) {
  const dir = process.env.BINDELTA_PEERS_DIR || HDIFF_DIR;
  const file = path.join(dir, name);
  return fs.existsSync(file) ? file : null;
}

// The peers of the size table, each with the settings the comparison names.
function sizePeers() {
  const hdiffz = hdiffProgram('hdiffz');
  const hpatchz = hdiffProgram('hpatchz');
  return [
    { name: 'Debian bsdiff (bzip2)', programs: ['bsdiff', 'bspatch'],
      diff: (o, n, p) => ['bsdiff', [o, n, p]], patch: (o, p, out) => ['bspatch', [o, out, p]] },
    hdiffz && hpatchz
      ? { name: 'HDiffPatch -m-6 -SD -c-zstd-21-24', programs: [],
        diff: (o, n, p) => [hdiffz, ['-m-6', '-SD', '-c-zstd-21-24', '-d', '-f', o, n, p]],
        patch: (o, p, out) => [hpatchz, ['-f', o, p, out]] }
      : { name: 'HDiffPatch', missing: `skipped: no hdiffz and hpatchz in ${process.env.BINDELTA_PEERS_DIR || HDIFF_DIR}` },
    { name: 'xdelta3 -9', programs: ['xdelta3'],
      diff: (o, n, p) => ['xdelta3', ['-e', '-9', '-f', '-s', o, n, p]],
      patch: (o, p, out) => ['xdelta3', ['-d', '-f', '-s', o, p, out]] },
    { name: 'zstd -19 --patch-from', programs: ['zstd'],
      diff: (o, n, p) => ['zstd', ['-q', '-f', '-19', '--long=31', `--patch-from=${o}`, n, '-o', p]],
      patch: (o, p, out) => ['zstd', ['-q', '-f', '-d', '--long=31', `--patch-from=${o}`, p, '-o', out]] },
  ];
}

// One bindelta setting: its patch, rebuilt by our applier and compared.
function sizeRow(options, pair, work, runs, setting) {
  const patchFile = path.join(work, 'sizes.patch');
  const outFile = path.join(work, 'sizes.out');
  const row = { name: setting.name };
  row.diff = series(runs, () => addonCall(options, 'diff', [pair.old, pair.new, patchFile, JSON.stringify(setting.diff)]));
  if (!row.diff.ok) return row;
  row.size = sizeOf(patchFile);
  row.patch = series(runs, () => addonCall(options, 'patch', [pair.old, outFile, patchFile]));
  row.check = row.patch.ok && sameFile(outFile, pair.new) ? 'ok' : 'FAILED';
  return row;
}

function sizeTable(options, pairs, baselineKB) {
  const peers = sizePeers();
  for (const pair of pairs) {
    const runs = pair.huge ? options.hugeRuns : options.runs;
    const work = fs.mkdtempSync(path.join(os.tmpdir(), `bindelta-sizes-${pair.name}-`));
    const rows = [];
    const notes = [];
    try {
      for (const setting of SIZE_SETTINGS) {
        log(`${pair.name}: sizes, ${setting.name}`);
        rows.push(sizeRow(options, pair, work, runs, setting));
      }
      for (const peer of peers) {
        if (peer.missing) {
          notes.push(`${peer.name} ${peer.missing}`);
          continue;
        }
        log(`${pair.name}: sizes, ${peer.name}`);
        const row = benchPeer(peer, pair, work, runs);
        row.check = row.patch && row.patch.ok ? 'ok' : '-';
        rows.push(row);
      }
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
    const newSize = sizeOf(pair.new);
    const lines = rows.map((row) => {
      const ours = row.name.startsWith('bindelta');
      return [row.name, row.size == null ? '-' : String(row.size),
        row.size == null ? '-' : `${((row.size / newSize) * 100).toFixed(3)}%`,
        seconds(row.diff), mebibytes(row.diff, ours ? baselineKB : 0), seconds(row.patch), row.check ?? '-'];
    });
    for (const row of rows) {
      for (const op of ['diff', 'patch']) if (row[op] && !row[op].ok) notes.push(`${row.name} ${op} failed: ${row[op].error}`);
    }
    process.stdout.write(`\n== patch sizes, ${pair.name}: ${pair.pkg} ${pair.from} -> ${pair.to} ` +
      `(new ${(newSize / MiB).toFixed(1)} MiB), median of ${runs}\n`);
    process.stdout.write(`${table(['tool', 'size B', '% of new', 'diff s', 'diff MiB', 'patch s', 'rebuilds new'], lines)}\n`);
    for (const note of notes) process.stdout.write(`  ${note}\n`);
  }
}

function suffixArrayBench(options, pairs) {
  const helper = nativeHelper(options, 'sa_bench');
  if (!helper) {
    process.stdout.write('\n== suffix array construction: skipped, sa_bench not built (apt-get install -y libdivsufsort-dev)\n');
    return;
  }
  const rows = [];
  const notes = [];
  const since = processorTime();
  for (const pair of pairs) {
    log(`${pair.name}: suffix array construction`);
    const result = run(helper, [pair.old, '--runs', String(pair.huge ? Math.min(options.saRuns, 3) : options.saRuns),
      '--reference-runs', pair.huge ? '0' : '1', '--threads', String(SA_THREADS)]);
    let r;
    try {
      r = JSON.parse(result.stdout);
    } catch {
      notes.push(`${pair.name}: sa_bench failed: ${result.stderr.trim()}`);
      continue;
    }
    const ms = (v) => (v === undefined ? '-' : v.toFixed(0));
    rows.push([`${pair.name} (old)`, (r.size / MiB).toFixed(1), ms(r.fast32_ms), ms(r.fast32_shared_ms), ms(r.divsufsort32_ms),
      ratio(r.fast32_ms, r.divsufsort32_ms), ratio(r.fast32_shared_ms, r.divsufsort32_ms),
      ms(r.fast64_ms), ms(r.fast64_shared_ms), ms(r.divsufsort64_ms),
      ratio(r.fast64_ms, r.divsufsort64_ms), ratio(r.fast64_shared_ms, r.divsufsort64_ms),
      ms(r.reference_ms), ratio(r.fast32_ms, r.reference_ms),
      r.agrees_with_divsufsort ? 'yes' : 'NO', r.agrees_with_reference === undefined ? '-' : r.agrees_with_reference ? 'yes' : 'NO']);
  }
  process.stdout.write(`\n== suffix array construction, median ms (ours, libsais, on 1 and ${SA_THREADS} threads vs ` +
    `single-threaded libdivsufsort, and the prefix-doubling sort)\n`);
  process.stdout.write(`${table(['file', 'MiB', 'ours 32', `${SA_THREADS}t`, 'divsuf 32', 'x 1t', `x ${SA_THREADS}t`,
    'ours 64', `${SA_THREADS}t`, 'divsuf 64', 'x 1t', `x ${SA_THREADS}t`, 'doubling', 'x',
    'same as divsuf', 'same as doubling'], rows)}\n`);
  process.stdout.write(stealNote(since));
  for (const note of notes) process.stdout.write(`  ${note}\n`);
}

// ---- threads: all cores and one core, beside HDiffPatch -------------------
//
// bindelta on all cores (its own budget, at most 8 threads) and pinned to
// one core, against HDiffPatch's hdiffz with 4 threads and with 1 (a peer
// that is only run, from HDIFFZ, PATH or /work/shared/peers), with the
// xdelta3 and bsdiff times of the pair's table beside them.

const SA_THREADS = 8;
const HDIFF_SETTINGS = ['-m-6', '-SD', '-c-zstd-21-24', '-d', '-f'];

function hdiffzProgram() {
  if (process.env.HDIFFZ) return process.env.HDIFFZ;
  if (hasProgram('hdiffz')) return 'hdiffz';
  const shared = '/work/shared/peers/hdiffz';
  return fs.existsSync(shared) ? shared : null;
}

// The processor time of the whole machine so far, in clock ticks: busy and
// stolen by a virtual machine's host (null where /proc/stat says nothing).
// A parallel figure taken while the host steals is no measure of the code:
// each shared step waits for its slowest thread.
function processorTime() {
  try {
    const fields = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
    const [user, nice, system, , , irq, softirq, steal = 0] = fields;
    return { busy: user + nice + system + irq + softirq + steal, steal };
  } catch {
    return null;
  }
}

function stealNote(since) {
  const now = processorTime();
  if (!since || !now || now.busy === since.busy) return '';
  const share = (100 * (now.steal - since.steal)) / (now.busy - since.busy);
  return `  the host took ${share.toFixed(0)}% of this machine's busy processor time during these runs (steal)\n`;
}

// The first CPU this process may run on, for the one-core runs.
function firstCpu() {
  const status = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\d+)/m);
  return status ? status[1] : '0';
}

function threadRows(options, pair, work, runs, rows) {
  const hdiffz = hdiffzProgram();
  const patchFile = path.join(work, 'threads.patch');
  const peerTime = (name) => rows.find((row) => row.name === name)?.diff;
  const speed = { pair, all: rows[0].diff, peers: { xdelta3: peerTime('xdelta3'), bsdiff: peerTime('bsdiff') } };
  log(`${pair.name}: bindelta on one core`);
  speed.one = hasProgram('taskset') ? series(runs, () => addonCall(options, 'diff', [pair.old, pair.new, patchFile], firstCpu()))
    : { ok: false, error: 'taskset not installed' };
  for (const [key, extra] of [['hdiff4', []], ['hdiff1', ['-p-1']]]) {
    log(`${pair.name}: hdiffz ${extra.join(' ') || '(4 threads)'}`);
    speed[key] = hdiffz ? series(runs, () => measure(hdiffz, [...HDIFF_SETTINGS, ...extra, pair.old, pair.new, patchFile]))
      : { ok: false, error: 'hdiffz not found' };
  }
  return speed;
}

function reportThreads(speeds, since) {
  if (speeds.length === 0) return;
  const time = (m) => (m && m.ok ? m.ms : null);
  const lines = speeds.map((s) => [s.pair.name, seconds(s.all), seconds(s.one), seconds(s.hdiff4), seconds(s.hdiff1),
    seconds(s.peers.xdelta3), seconds(s.peers.bsdiff),
    ratio(time(s.all), time(s.hdiff4)), ratio(time(s.one), time(s.hdiff1))]);
  process.stdout.write(`\n== diff time on all cores and on one core, seconds (bindelta all: its budget of at most 8 ` +
    `threads; one: pinned with taskset; hdiffz ${HDIFF_SETTINGS.slice(0, 3).join(' ')})\n`);
  process.stdout.write(`${table(['pair', 'bindelta all', 'bindelta 1 core', 'hdiffz 4t', 'hdiffz 1t', 'xdelta3', 'bsdiff',
    'x all/4t', 'x 1 core/1t'], lines)}\n`);
  process.stdout.write(stealNote(since));
  for (const s of speeds) {
    for (const [key, m] of Object.entries({ one: s.one, hdiff4: s.hdiff4, hdiff1: s.hdiff1 })) {
      if (m && !m.ok) process.stdout.write(`  ${s.pair.name} ${key} failed: ${m.error}\n`);
    }
  }
}

// ---- main ----------------------------------------------------------------

function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.setup) setupPeers();
  build(options);
  if (!fs.existsSync(addonPath(options))) throw new Error(`no addon at ${addonPath(options)}`);

  const pairs = PAIRS.filter((p) => (!options.quick || !p.huge) && (!options.only || options.only.includes(p.name)));
  const ready = [];
  for (const pair of pairs) {
    try {
      ready.push({ ...pair, old: packageFile(pair.pkg, pair.from, pair.member), new: packageFile(pair.pkg, pair.to, pair.member) });
    } catch (error) {
      process.stdout.write(`\n== ${pair.name}: skipped, ${error.message}\n`);
    }
  }

  const idle = addonCall(options, 'idle', []);
  const baselineKB = idle.ok && idle.rssKB !== null ? idle.rssKB : 0;
  const speeds = [];
  const since = processorTime();
  for (const pair of ready) {
    const runs = pair.huge ? options.hugeRuns : options.runs;
    const work = fs.mkdtempSync(path.join(os.tmpdir(), `bindelta-bench-${pair.name}-`));
    try {
      log(`${pair.name}: measuring (${runs} run${runs > 1 ? 's' : ''} each)`);
      const checks = [];
      const rows = [benchBindelta(options, pair, work, runs, checks)];
      for (const peer of PEERS) {
        log(`${pair.name}: ${peer.name}`);
        rows.push(benchPeer(peer, pair, work, runs));
      }
      reportPair(pair, rows, checks, runs, baselineKB);
      speeds.push(threadRows(options, pair, work, runs, rows));
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
  reportThreads(speeds, since);
  suffixArrayBench(options, ready);
  if (options.sizes) {
    const sizePairs = [...ready];
    for (const pair of SIZE_PAIRS.filter((p) => (!options.quick || !p.huge) && (!options.only || options.only.includes(p.name)))) {
      try {
        sizePairs.push({ ...pair, old: packageFile(pair.pkg, pair.from, pair.member), new: packageFile(pair.pkg, pair.to, pair.member) });
      } catch (error) {
        process.stdout.write(`\n== ${pair.name}: skipped, ${error.message}\n`);
      }
    }
    sizeTable(options, sizePairs.filter((p) => p.name !== 'rspack'), baselineKB);
  }
}

try {
  main();
} catch (error) {
  log(error.message);
  process.exit(1);
}
