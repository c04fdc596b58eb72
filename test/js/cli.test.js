'use strict';
// The bindelta command, run as a separate process: its output streams and
// exit status (0 success, 1 verify mismatch, 2 error). The addon it loads is
// the one under test (BINDELTA_ADDON is passed on through the environment).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const timers = require('node:timers');
const { setTimeout } = require('node:timers/promises');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, skipOnWindows } = require('./helpers');

const bindelta = loadBindelta();

const cli = path.resolve(__dirname, '..', '..', 'bin', 'bindelta.js');
const { version } = require('../../package.json');
// Makes the command believe stderr is a terminal.
const fakeTerminal = path.join(__dirname, 'fixtures', 'cli', 'stderr-is-tty.js');

// Standard input is `input` (and empty without it); `encoding: 'buffer'` keeps stdout's bytes.
function run(args, { env = {}, preload, input = '', encoding = 'utf8' } = {}) {
  const nodeArgs = preload ? ['--require', preload, cli, ...args] : [cli, ...args];
  const result = spawnSync(process.execPath, nodeArgs, { encoding, input, env: { ...process.env, ...env } });
  assert.equal(result.error, undefined);
  return { status: result.status, stdout: result.stdout, stderr: String(result.stderr) };
}

// What the progress bar writes: the cleared line, then the label, the
// phase, the bar, the percentage, the rate and the time left.
const PROGRESS_LINE = new RegExp(String.raw`\r\x1b\[2K(?:(?:diffing|patching|verifying): [a-z]+ \[[#.]{24}\] +\d+%  ` +
  String.raw`\d+(?:\.\d+)? (?:B|KiB|MiB|GiB|TiB)/s  (?:--|\d+ s|\d+ min \d+ s) left)?`, 'g');

function assertUsageError(args, message) {
  const { status, stdout, stderr } = run(args);
  assert.equal(status, 2, stderr);
  assert.equal(stdout, '');
  assert.equal(stderr, `bindelta: ${message}\nRun "bindelta --help" for usage.\n`);
}

test('help and version', async (t) => {
  for (const flag of ['--help', '-h']) {
    await t.test(flag, () => {
      const { status, stdout, stderr } = run([flag]);
      assert.equal(status, 0);
      assert.equal(stderr, '');
      assert.match(stdout, /^Usage: bindelta <command>/);
      for (const usage of ['diff OLD NEW PATCH', 'patch OLD NEW PATCH', 'verify OLD NEW PATCH', 'info PATCH', 'demo']) {
        assert.ok(stdout.includes(`  ${usage} `), `help lists ${usage}`);
      }
    });
  }
  await t.test('help after a command still shows help', () => {
    assert.equal(run(['diff', '--help']).stdout, run(['--help']).stdout);
  });
  for (const flag of ['--version', '-v']) {
    await t.test(flag, () => {
      assert.deepEqual(run([flag]), { status: 0, stdout: `${version}\n`, stderr: '' });
    });
  }
});

test('usage errors exit 2 with a message on stderr', async (t) => {
  const cases = [
    { args: [], message: 'no command given' },
    { args: ['frobnicate'], message: 'unknown command frobnicate' },
    { args: ['--frobnicate'], message: 'unknown option --frobnicate' },
    { args: ['diff', 'a', 'b'], message: 'diff takes OLD NEW PATCH, got 2 arguments' },
    { args: ['verify', 'a', 'b', 'c', 'd'], message: 'verify takes OLD NEW PATCH, got 4 arguments' },
    { args: ['info'], message: 'info takes PATCH, got 0 arguments' },
    { args: ['demo', 'x'], message: 'demo takes no arguments, got 1 argument' },
    { args: ['diff', '--level', 'x', 'a', 'b', 'c'], message: '--level takes a whole number from 1 to 22' },
    { args: ['diff', '--level', '23', 'a', 'b', 'c'], message: '--level takes a whole number from 1 to 22' },
    { args: ['diff', '--level=0', 'a', 'b', 'c'], message: '--level takes a whole number from 1 to 22' },
    { args: ['diff', 'a', 'b', 'c', '--level'], message: '--level takes a whole number from 1 to 22' },
    { args: ['diff', '--threads', '9', 'a', 'b', 'c'], message: '--threads takes a whole number from 1 to 8' },
    { args: ['diff', '--threads=0', 'a', 'b', 'c'], message: '--threads takes a whole number from 1 to 8' },
    { args: ['diff', '--threads', '-1', 'a', 'b', 'c'], message: '--threads takes a whole number from 1 to 8' },
    { args: ['patch', '--compact', 'a', 'b', 'c'], message: '--level and --compact are options of diff' },
    { args: ['verify', '--threads', '2', 'a', 'b', 'c'], message: '--threads and --no-integrity are options of diff' },
    { args: ['patch', '--no-integrity', 'a', 'b', 'c'], message: '--threads and --no-integrity are options of diff' },
    { args: ['diff', '--json', 'a', 'b', 'c'], message: '--json is an option of info' },
    { args: ['-qx', 'info', 'a'], message: 'unknown option -x' },
    { args: ['--no-integrity=1', 'diff', 'a', 'b', 'c'], message: 'unknown option --no-integrity=1' },
    { args: ['diff', '-', '-', 'c'], message: 'only one path can be - (standard input or output)' },
    { args: ['patch', 'a', '-', '-'], message: 'only one path can be - (standard input or output)' },
    ...[['patch', 'OLD', ['-', 'b', 'c']], ['verify', 'OLD', ['-', 'b', 'c']], ['verify', 'PATCH', ['a', 'b', '-']],
      ['info', 'PATCH', ['-']]].map(([command, role, paths]) => ({
      args: [command, ...paths],
      message: `${command} reads ${role} more than once or out of order, so it cannot be - (standard input)`,
    })),
  ];
  for (const { args, message } of cases) {
    await t.test(JSON.stringify(args), () => assertUsageError(args, message));
  }
});

test('failures exit 2 with the error message on stderr, naming the file', async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { 'old.bin': randomBytes(4096, 1), 'new.bin': randomBytes(4096, 2) });
  const patch = path.join(dir, 'patch');
  bindelta.diffSync(files['old.bin'], files['new.bin'], patch);
  const missing = path.join(dir, 'missing.bin');
  const noDirectory = path.join(dir, 'no-such-directory', 'out');
  const cases = [
    { args: ['diff', missing, files['new.bin'], path.join(dir, 'p')], message: `Old file not found: ${missing}` },
    { args: ['diff', files['old.bin'], missing, path.join(dir, 'p')], message: `New file not found: ${missing}` },
    { args: ['patch', files['old.bin'], path.join(dir, 'out'), missing], message: `Patch file not found: ${missing}` },
    { args: ['patch', files['old.bin'], path.join(dir, 'out'), files['new.bin']],
      message: `${files['new.bin']}: Unknown frame descriptor` },
    { args: ['patch', files['old.bin'], path.join(dir, 'out'), '-'], input: randomBytes(100, 3),
      message: 'standard input: Unknown frame descriptor' },
    { args: ['patch', files['new.bin'], path.join(dir, 'out'), patch],
      // The path as a pattern: a Windows path holds backslashes.
      message: new RegExp(`^${files['new.bin'].replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}: Old file does not match the patch: expected `) },
    { args: ['verify', files['old.bin'], files['new.bin'], missing],
      message: `${missing}: No such file or directory (os error 2)` },
    { args: ['diff', files['old.bin'], files['new.bin'], noDirectory],
      message: `${noDirectory}: No such file or directory (os error 2)` },
    { args: ['patch', files['old.bin'], noDirectory, patch], message: `${noDirectory}: No such file or directory (os error 2)` },
    { args: ['info', missing], message: `File not found: ${missing}` },
    { args: ['info', dir], message: `Path is not a file: ${dir}` },
  ];
  if (fs.existsSync('/dev/full')) {
    cases.push({ args: ['patch', files['old.bin'], '/dev/full', patch],
      message: 'cannot write to /dev/full: ENOSPC: no space left on device, write' });
  }
  for (const { args, input, message } of cases) {
    await t.test(`${args[0]}: ${message}`, () => {
      const { status, stdout, stderr } = run(args, { input });
      if (typeof message === 'string') assert.equal(stderr, `bindelta: ${message}\n`);
      else assert.match(stderr.replace(/^bindelta: /, ''), message);
      assert.equal(stdout, '');
      assert.equal(status, 2);
    });
  }
  await t.test('nothing was written beside the inputs', () => {
    assert.deepEqual(listDir(dir), ['new.bin', 'old.bin', 'patch']);
  });
});

test('diff, patch, verify and info round trip', async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(200_000, 3);
  const next = Buffer.concat([old.subarray(0, 50_000), Buffer.from('inserted release notes'), old.subarray(50_000)]);
  next[150_000] ^= 0x5a;
  const files = writeFiles(dir, { 'old.bin': old, 'new.bin': next });
  const patch = path.join(dir, 'old-to-new.patch');
  const rebuilt = path.join(dir, 'rebuilt.bin');

  await t.test('diff writes the patch and prints one summary line', () => {
    const { status, stdout, stderr } = run(['diff', files['old.bin'], files['new.bin'], patch]);
    assert.equal(stderr, '');
    assert.equal(status, 0);
    assert.match(stdout, /^diff: old 195\.3 KiB, new 195\.3 KiB -> patch \d+(\.\d+)? (B|KiB) \([\d.]+% of new\) in \d+(\.\d+)? m?s\n$/);
    assert.ok(fs.statSync(patch).size < next.length / 10);
  });

  await t.test('patch rebuilds the new file', () => {
    const { status, stdout, stderr } = run(['patch', files['old.bin'], rebuilt, patch]);
    assert.equal(stderr, '');
    assert.equal(status, 0);
    assert.match(stdout, /^patch: old 195\.3 KiB, patch .+ -> new 195\.3 KiB \(patch is [\d.]+% of new\) in .+\n$/);
    assert.ok(fs.readFileSync(rebuilt).equals(next));
  });

  await t.test('verify exits 0 on a match and 1 on a mismatch', () => {
    const match = run(['verify', files['old.bin'], files['new.bin'], patch]);
    assert.equal(match.stderr, '');
    assert.equal(match.status, 0);
    assert.match(match.stdout, /^verify: OK, /);

    const changed = writeFiles(dir, { 'changed.bin': Buffer.concat([next, Buffer.from([0])]) })['changed.bin'];
    const mismatch = run(['verify', files['old.bin'], changed, patch]);
    assert.equal(mismatch.stderr, '');
    assert.equal(mismatch.status, 1);
    assert.match(mismatch.stdout, /^verify: MISMATCH, /);
  });

  await t.test('info tells a patch from another file', () => {
    const info = run(['info', patch]);
    assert.equal(info.stderr, '');
    assert.equal(info.status, 0);
    assert.ok(info.stdout.startsWith(`${patch}: ${fs.statSync(patch).size} bytes (`), info.stdout);
    const lines = info.stdout.split('\n');
    assert.ok(lines[0].endsWith('), a zstd-compressed patch with a content checksum'), info.stdout);
    assert.match(lines[1], /^ {2}old file: 200000 bytes \(195\.3 KiB\), hash [0-9a-f]{32}$/);
    assert.match(lines[2], /^ {2}new file: \d+ bytes \(.*\), hash [0-9a-f]{32}$/);
    const other = run(['info', files['old.bin']]);
    assert.equal(other.status, 1);
    assert.match(other.stdout, /: 200000 bytes \(195\.3 KiB\), not a patch /);
  });

  await t.test('paths that look like options follow --', () => {
    const { status, stderr } = run(['verify', '--', files['old.bin'], files['new.bin'], patch]);
    assert.equal(stderr, '');
    assert.equal(status, 0);
  });
});

test('diff options make the patch the module makes with them', async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(200_000, 3);
  const next = Buffer.concat([old.subarray(5_000), randomBytes(300, 4), old.subarray(0, 5_000)]);
  const files = writeFiles(dir, { old, new: next });
  const patch = path.join(dir, 'patch');
  const cases = [
    [['--level', '19', '--compact'], { level: 19, search: 'compact' }],
    [['--level=1'], { level: 1 }],
    [['--no-integrity'], { integrity: false }],
    [['--threads', '1', '--level', '12'], { threads: 1, level: 12 }],
    [['--threads=3', '--compact', '--no-integrity'], { threads: 3, search: 'compact', integrity: false }],
  ];
  for (const [flags, options] of cases) {
    await t.test(flags.join(' '), () => {
      const diffed = run(['diff', '-f', ...flags, files.old, files.new, patch]);
      assert.equal(diffed.status, 0, diffed.stderr);
      assert.deepEqual(fs.readFileSync(patch), bindelta.diffBufferSync(old, next, options));
    });
  }
});

test('info --json: the facts of readPatchInfoSync, the path, and whether it is a patch (exit 1 if not)', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: randomBytes(20_000, 1), new: randomBytes(20_000, 2) });
  const sealed = path.join(dir, 'sealed.patch');
  const plain = path.join(dir, 'plain.patch');
  bindelta.diffSync(files.old, files.new, sealed);
  bindelta.diffSync(files.old, files.new, plain, { integrity: false });
  for (const [file, isPatch, trailer] of [[sealed, true, true], [plain, true, false], [files.old, false, false]]) {
    const { status, stdout, stderr } = run(['info', '--json', file]);
    assert.equal(stderr, '');
    assert.equal(status, isPatch ? 0 : 1, file);
    assert.ok(stdout.endsWith('}\n') && !stdout.slice(0, -1).includes('\n'), 'one line');
    assert.deepEqual(JSON.parse(stdout), { path: file, ...bindelta.readPatchInfoSync(file), patch: isPatch, trailer });
  }
});

test('demo runs a round trip and removes its directory', async (t) => {
  const tmp = tempDir(t);
  await t.test('without a terminal, stderr stays empty', () => {
    const { status, stdout, stderr } = run(['demo'], { env: { TMPDIR: tmp } });
    assert.equal(stderr, '');
    assert.equal(status, 0);
    assert.match(stdout, /^bindelta demo, in /);
    assert.match(stdout, /diff {4}-> old-to-new\.patch/);
    assert.match(stdout, /patch {3}-> rebuilt\.bin, identical to new\.bin/);
    assert.match(stdout, /verify {2}-> new\.bin matches .*; a copy with one byte changed does not/);
    assert.match(stdout, /\nRound trip OK; removed .+\n$/);
    assert.deepEqual(listDir(tmp), []);
  });

  await t.test('on a terminal, a progress line is erased at the end', () => {
    const { status, stderr } = run(['demo'], { env: { TMPDIR: tmp }, preload: fakeTerminal });
    assert.equal(status, 0);
    assert.equal(stderr.replace(PROGRESS_LINE, ''), '');
    assert.ok(stderr === '' || stderr.endsWith('\r\x1b[2K'));
    assert.deepEqual(listDir(tmp), []);
  });
});

// A pair whose diff takes long enough for the progress bar (about a
// second on one thread for each 8 MiB).
function slowFiles(dir, mib = 8) {
  const old = randomBytes(mib << 20, 5);
  const next = Buffer.from(old);
  for (let i = 0; i < next.length; i += 61) next[i] ^= 1;
  randomBytes(2 << 20, 9).copy(next, 4 << 20);
  return writeFiles(dir, { 'old.bin': old, 'new.bin': next });
}

function hasProgram(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
}

test('on a terminal, Ctrl-C stops a diff, removes its temporary file and exits 130', {
  skip: !hasProgram('script') && 'script (util-linux) is not installed',
}, async (t) => {
  const dir = tempDir(t);
  // On one thread, so that the diff is still running when ^C arrives.
  const files = slowFiles(dir, 24);
  const quote = (text) => `'${text.replace(/'/g, `'\\''`)}'`;
  const command = [process.execPath, cli, 'diff', '--threads=1', files['old.bin'], files['new.bin'], path.join(dir, 'p')]
    .map(quote).join(' ');
  // script gives the command a terminal; ^C written to it is the terminal's interrupt.
  const child = spawn('script', ['-qefc', command, '/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
    if (/diffing: (sorting|searching) \[/.test(output) && !child.interrupted) {
      child.interrupted = true;
      child.stdin.write('\x03');
    }
  });
  const [status] = await once(child, 'exit');
  assert.equal(status, 130, output);
  assert.ok(child.interrupted, 'the progress bar was shown');
  assert.ok(output.trimEnd().endsWith('\r\x1b[2K'), 'the line is cleared');
  assert.doesNotMatch(output, /bindelta:/);
  assert.deepEqual(listDir(dir), ['new.bin', 'old.bin']);
});

test('-q shows no progress on a terminal, alone or combined with -f', async (t) => {
  const dir = tempDir(t);
  const files = slowFiles(dir);
  const patch = path.join(dir, 'p');
  for (const flags of [['-q'], ['-qf'], ['-fq']]) {
    await t.test(flags.join(' '), () => {
      // From the second case on, the patch exists: only -f lets it be replaced.
      const { status, stderr } = run([...flags, 'diff', files['old.bin'], files['new.bin'], patch],
        { preload: fakeTerminal });
      assert.equal(stderr, '');
      assert.equal(status, 0);
    });
  }
});

// A child still running this long after it started hangs: it is killed, and the case fails.
const HANG_MS = 60_000;

// Kills `child` with SIGKILL once it has run for HANG_MS; `hung()` tells whether it had to.
function watchdog(child) {
  let hung = false;
  const timer = timers.setTimeout(() => {
    hung = true;
    child.kill('SIGKILL');
  }, HANG_MS);
  child.once('exit', () => timers.clearTimeout(timer));
  return { hung: () => hung };
}

test('SIGTERM, SIGHUP and SIGQUIT stop the command as Ctrl-C does: nothing left behind, exit 128 + the number',
  { skip: skipOnWindows('Windows has no SIGTERM, SIGHUP or SIGQUIT to send a process') }, async (t) => {
    const dir = tempDir(t);
    const tmp = tempDir(t);
    const files = slowFiles(dir);
    const hasTemporary = (where, prefix) => () => listDir(where).some((name) => name.startsWith(prefix));
    // The module's temporary file has no name while it is written (O_TMPFILE):
    // the child holds it open as "<dir>/#<inode> (deleted)"; a named one
    // where the file system has no unnamed files.
    const openAsDeleted = (link) => {
      try {
        return /\/#\d+ \(deleted\)$/.test(fs.readlinkSync(link));
      } catch {
        return false;
      }
    };
    const writesOutput = (where) => (child) => {
      if (hasTemporary(where, '.bsdiff_')()) return true;
      const fds = `/proc/${child.pid}/fd`;
      try {
        return fs.readdirSync(fds).some((fd) => openAsDeleted(`${fds}/${fd}`));
      } catch {
        return false;
      }
    };
    // The patch is megabytes: a reader that takes nothing leaves the copy to standard output waiting.
    const scenarios = [
      ['diffing into a file', ['diff', files['old.bin'], files['new.bin'], path.join(dir, 'p')], writesOutput(dir)],
      ['diffing to standard output', ['diff', files['old.bin'], files['new.bin'], '-'], writesOutput(tmp)],
      ['copying to standard output', ['diff', files['old.bin'], files['new.bin'], '-'],
        (child) => child.stdout.readableLength > 0, { unread: true }],
      ['applying standard input as it arrives', ['patch', files['old.bin'], path.join(dir, 'out'), '-'],
        writesOutput(dir)],
    ];
    for (const signal of ['SIGTERM', 'SIGHUP', 'SIGQUIT']) {
      for (const [name, args, started, { unread = false } = {}] of scenarios) {
        await t.test(`${signal} while ${name}`, async () => {
          // Standard input stays open: reading it never ends by itself.
          const child = spawn(process.execPath, [cli, ...args], { env: { ...process.env, TMPDIR: tmp } });
          const dog = watchdog(child);
          let stderr = '';
          child.stderr.on('data', (chunk) => { stderr += chunk; });
          if (!unread) child.stdout.resume();
          while (child.exitCode === null && !started(child)) await setTimeout(10);
          child.kill(signal);
          const [status] = child.exitCode === null ? await once(child, 'exit') : [child.exitCode];
          child.stdout.destroy();
          assert.ok(!dog.hung(), `the command did not exit within ${HANG_MS} ms`);
          assert.equal(stderr, '');
          assert.equal(status, 128 + os.constants.signals[signal]);
          assert.deepEqual(listDir(dir), ['new.bin', 'old.bin']);
          assert.deepEqual(listDir(tmp), []);
        });
      }
    }
  });

test('standard output that cannot be written', async (t) => {
  const dir = tempDir(t);
  const { old } = writeFiles(dir, { old: randomBytes(4096, 1) });
  // A patch, whose info is a success.
  const patch = path.join(dir, 'patch');
  bindelta.diffSync(old, old, patch);
  await t.test('a full device is an error', { skip: !fs.existsSync('/dev/full') && 'no /dev/full' }, () => {
    const full = fs.openSync('/dev/full', 'w');
    const result = spawnSync(process.execPath, [cli, 'info', patch],
      { encoding: 'utf8', stdio: ['ignore', full, 'pipe'] });
    fs.closeSync(full);
    assert.equal(result.stderr, 'bindelta: cannot write to standard output: ENOSPC: no space left on device, write\n');
    assert.equal(result.status, 2);
  });
  await t.test('a reader that went away ends the command quietly', async () => {
    const child = spawn(process.execPath, [cli, 'info', patch], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.destroy();
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const [status] = await once(child, 'exit');
    assert.equal(stderr, '');
    assert.equal(status, 0);
  });
});

// Node decodes arguments as UTF-8; a file name that is none is still the
// file it names (the raw arguments are read where the system keeps them).
test('file names that are not UTF-8 name their own files', { skip: process.platform !== 'linux' && 'Linux only' },
  (t) => {
    const dir = tempDir(t);
    const named = (name, byte) => Buffer.concat([Buffer.from(`${dir}/${name}`), Buffer.from([byte])]);
    const old = randomBytes(5000, 91);
    const next = Buffer.concat([old.subarray(0, 2500), Buffer.from('inserted'), old.subarray(2500)]);
    fs.writeFileSync(named('old', 0xff), old);
    fs.writeFileSync(named('new', 0xfe), next);
    // The shell hands the bytes over: printf turns \ooo into a byte.
    const script = 'exec "$0" "$1" "$2" "$(printf "$3")" "$(printf "$4")" "$(printf "$5")"';
    const octal = (name, byte) => `${dir}/${name}\\${byte.toString(8)}`;
    const runRaw = (...args) => spawnSync('bash', ['-c', script, process.execPath, cli, ...args], { encoding: 'utf8' });
    const diffed = runRaw('diff', octal('old', 0xff), octal('new', 0xfe), octal('patch', 0xfd));
    assert.equal(diffed.status, 0, diffed.stderr);
    const patched = runRaw('patch', octal('old', 0xff), octal('out', 0xfc), octal('patch', 0xfd));
    assert.equal(patched.status, 0, patched.stderr);
    assert.ok(fs.readFileSync(named('out', 0xfc)).equals(next));
    assert.deepEqual(fs.readdirSync(dir, { encoding: 'buffer' }).map((name) => name.toString('latin1')).sort(),
      ['new\xfe', 'old\xff', 'out\xfc', 'patch\xfd']);
    // A message shows the name as it was decoded.
    const missing = runRaw('patch', octal('old', 0xff), octal('other', 0xfc), octal('missing', 0xfb));
    assert.equal(missing.status, 2);
    assert.equal(missing.stderr, `bindelta: Patch file not found: ${dir}/missing\ufffd\n`);
  });
