'use strict';
// The user's files come to no harm: an input that changes while a call
// reads it fails the call (no signal, nothing written); an output path that
// names a link, a device or a FIFO keeps what it is; a replaced file keeps
// its mode and owner; inputs that are not regular files are read to their
// end.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const {
  loadBindelta, tempDir, writeFiles, randomBytes, listDir, zeroRunPatch, underAddressSanitizer, skipOnWindows,
} = require('./helpers');

const bindelta = loadBindelta();
const isRoot = process.getuid?.() === 0;
const NO_MODES = skipOnWindows('Windows keeps no mode bits or owners beyond the read-only attribute');
const temporaries = (dir) => listDir(dir).filter((name) => name.startsWith('.bsdiff_'));

test('an input truncated during a call fails it, and nothing is written', async (t) => {
  const dir = tempDir(t);
  const rebuilt = 64 << 20;
  const old = randomBytes(12 << 20, 5);
  const big = randomBytes(rebuilt, 6);
  const edited = Buffer.from(old);
  for (let i = 0; i < edited.length; i += 4096) edited[i] ^= 1;
  const files = writeFiles(dir, {
    old, new: edited, small: 'short', empty: '', big, big2: big,
    'copy.patch': zeroRunPatch(rebuilt, 0), 'out': 'previous',
    // The patch file is read at once; a long rebuild into /dev/null (8 GiB:
    // without a trailer nothing is hashed, so it goes at memset speed)
    // leaves time for it to change before the call ends.
    'extra.patch': zeroRunPatch(0, 128 * rebuilt),
  });
  const out = path.join(dir, 'out');
  // [call, the file cut short (as `cp small file` does), ms until then, message]
  const cases = [
    [() => bindelta.diff(files.old, files.new, out), 'old', 200, 'Old'],
    [() => bindelta.diff(files.old, files.new, out), 'new', 200, 'New'],
    [() => bindelta.patch(files.big, out, files['copy.patch']), 'big', 10, 'Old'],
    [() => bindelta.patch(files.empty, '/dev/null', files['extra.patch']), 'extra.patch', 30, 'Patch'],
    [() => bindelta.verifyPatch(files.big, files.big2, files['copy.patch']), 'big', 10, 'Old'],
  ];
  // A timer that fires before the call reads the file, or after it has done
  // its work (a loaded machine), proves nothing either way: the call then
  // sees one consistent file. Such a round is run again; every round must
  // leave nothing written, and within 5 rounds the change must be seen.
  const attempt = async (call, victim, delay) => {
    let cut = false;
    let settled = false;
    const pending = call();
    const timer = setTimeout(() => {
      if (settled) return;
      fs.copyFileSync(files.small, files[victim]);
      cut = true;
    }, delay);
    const outcome = await pending.then(() => null, (error) => error);
    settled = true;
    clearTimeout(timer);
    return { cut, outcome };
  };
  for (const [call, victim, delay, role] of cases) {
    const content = fs.readFileSync(files[victim]);
    const changed = `${role} file changed while it was being read: ${files[victim]}`;
    let seen = false;
    for (let tries = 0; tries < 5 && !seen; tries++) {
      const round = await attempt(call, victim, delay);
      fs.writeFileSync(files[victim], content);
      seen = round.cut && round.outcome?.message === changed;
      if (round.outcome) {
        assert.equal(round.outcome.code, 'GenericFailure');
        if (seen) assert.equal(round.outcome.reason, 'INPUT_CHANGED');
        assert.equal(fs.readFileSync(out, 'utf8'), 'previous');
      }
      assert.deepEqual(temporaries(dir), []);
      fs.writeFileSync(out, 'previous');
    }
    assert.ok(seen, `${victim} cut ${delay} ms into the call: never "${changed}"`);
  }
});

// Under wine a symbolic link that node.exe makes does not resolve; FIFOs,
// character devices and the kernel's sticky-directory rule are Linux's.
test('an output path keeps what it names', {
  skip: skipOnWindows('symbolic links (which do not resolve under wine), FIFOs and devices of Linux'),
}, async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: 'the old content, long enough', new: 'the new content, long enough' });
  bindelta.diffSync(files.old, files.new, path.join(dir, 'reference.patch'));
  const patch = fs.readFileSync(path.join(dir, 'reference.patch'));
  const at = (name) => path.join(dir, name);

  await t.test('a symbolic link stays, and the file it names is replaced with its mode', () => {
    fs.writeFileSync(at('target'), 'previous');
    fs.chmodSync(at('target'), 0o640);
    fs.mkdirSync(at('sub'));
    fs.symlinkSync('../target', at('sub/link'));
    fs.symlinkSync('sub/link', at('chain'));
    bindelta.diffSync(files.old, files.new, at('chain'));
    assert.equal(fs.readlinkSync(at('chain')), 'sub/link');
    assert.equal(fs.lstatSync(at('sub/link')).isSymbolicLink(), true);
    assert.deepEqual(fs.readFileSync(at('target')), patch);
    assert.equal(fs.statSync(at('target')).mode & 0o7777, 0o640);
  });

  await t.test('a dangling link is refused, and nothing is created', () => {
    fs.symlinkSync('created', at('dangling'));
    fs.symlinkSync('dangling', at('to-dangling'));
    for (const link of ['dangling', 'to-dangling']) {
      const refused = { message: `Output path is a dangling symbolic link: ${at(link)}` };
      assert.throws(() => bindelta.diffSync(files.old, files.new, at(link)), refused);
      assert.throws(() => bindelta.patchSync(files.old, at(link), at('reference.patch')), refused);
    }
    assert.equal(fs.existsSync(at('created')), false);
  });

  // The rule of fs.protected_symlinks, kept whether or not the kernel
  // enforces it: in a sticky directory anyone may write, a link is followed
  // only when this user or the directory's owner owns it.
  await t.test('a link in a sticky shared directory is followed only as the kernel would',
    { skip: !isRoot && 'links of other owners need root (chown)' }, () => {
      fs.mkdirSync(at('shared'));
      fs.chownSync(at('shared'), 1234, 1234);
      fs.chmodSync(at('shared'), 0o1777);
      const cases = [['planted', 4321, false], ['directory-owner', 1234, true], ['own', process.getuid(), true]];
      for (const [name, owner, followed] of cases) {
        fs.writeFileSync(at(`aim-${name}`), 'precious');
        const link = path.join(at('shared'), name);
        fs.symlinkSync(at(`aim-${name}`), link);
        fs.lchownSync(link, owner, owner);
        const call = () => bindelta.diffSync(files.old, files.new, link);
        if (followed) {
          call();
          assert.deepEqual(fs.readFileSync(at(`aim-${name}`)), patch, name);
        } else {
          assert.throws(call, { message: 'Permission denied (os error 13)', code: 'GenericFailure' });
          assert.equal(fs.readFileSync(at(`aim-${name}`), 'utf8'), 'precious');
        }
      }
      assert.deepEqual(temporaries(at('shared')), []);
    });

  await t.test('a link loop fails and leaves nothing', () => {
    fs.symlinkSync('loop-b', at('loop-a'));
    fs.symlinkSync('loop-a', at('loop-b'));
    assert.throws(() => bindelta.diffSync(files.old, files.new, at('loop-a')),
      { message: 'Too many levels of symbolic links (os error 40)' });
  });

  await t.test('a FIFO is written, not replaced', async () => {
    execFileSync('mkfifo', [at('fifo')]);
    const chunks = [];
    const read = new Promise((resolve, reject) => {
      fs.createReadStream(at('fifo')).on('data', (chunk) => chunks.push(chunk)).on('end', resolve).on('error', reject);
    });
    await bindelta.diff(files.old, files.new, at('fifo'));
    await read;
    assert.deepEqual(Buffer.concat(chunks), patch);
    assert.equal(fs.lstatSync(at('fifo')).isFIFO(), true);
  });

  await t.test('a FIFO with no reader: an abort settles the call', async () => {
    execFileSync('mkfifo', [at('unread')]);
    for (const call of [(signal) => bindelta.diff(files.old, files.new, at('unread'), { signal }),
      (signal) => bindelta.patch(files.old, at('unread'), at('reference.patch'), { signal })]) {
      const controller = new AbortController();
      const pending = call(controller.signal);
      setTimeout(() => controller.abort(), 50);
      await assert.rejects(pending, { name: 'AbortError' });
    }
    assert.equal(fs.lstatSync(at('unread')).isFIFO(), true);
  });

  await t.test('process.exit does not wait for a FIFO that no one reads', () => {
    const script = `require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta()` +
      '.patch(process.argv[1], process.argv[2], process.argv[3]).catch(() => {}); setTimeout(() => process.exit(7), 100);';
    const child = spawnSync(process.execPath, ['-e', script, files.old, at('unread'), at('reference.patch')],
      { encoding: 'utf8', timeout: 30000 });
    assert.deepEqual([child.signal, child.status], [null, 7], child.stderr);
  });

  await t.test('a character device is written, not replaced', { skip: !isRoot && 'mknod needs root' }, () => {
    execFileSync('mknod', [at('null'), 'c', '1', '3']);
    bindelta.diffSync(files.old, files.new, at('null'));
    bindelta.patchSync(files.old, at('null'), at('reference.patch'));
    assert.equal(fs.lstatSync(at('null')).isCharacterDevice(), true);
  });

  await t.test('nothing is left beside any of them', () => {
    assert.deepEqual(temporaries(dir), []);
    assert.deepEqual(temporaries(at('sub')), []);
  });
});

// A path that names a descriptor of the process is that descriptor, where
// it stands: `patch old /dev/stdout p >> app.log` adds to the log.
test('an output path that names an open descriptor is written through it, never replaced', {
  skip: skipOnWindows('/dev/stdout, /dev/fd/N and /proc/self/fd/N are Linux paths'),
}, async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: 'the old content, long enough', new: 'the new content, long enough' });
  const patch = path.join(dir, 'patch');
  bindelta.diffSync(files.old, files.new, patch);
  const patchBytes = fs.readFileSync(patch);
  const newBytes = fs.readFileSync(files.new);
  const log = path.join(dir, 'app.log');
  const withDescriptor = (flags, call) => {
    fs.writeFileSync(log, 'earlier line\n');
    const inode = fs.statSync(log).ino;
    const fd = fs.openSync(log, flags);
    try {
      call(fd);
    } finally {
      fs.closeSync(fd);
    }
    assert.equal(fs.statSync(log).ino, inode, 'the file was replaced');
    return fs.readFileSync(log);
  };
  const cases = [
    ['/dev/fd/N, appending', 'a', (fd) => bindelta.diffSync(files.old, files.new, `/dev/fd/${fd}`), patchBytes],
    ['/proc/self/fd/N, appending', 'a', (fd) => bindelta.patchSync(files.old, `/proc/self/fd/${fd}`, patch), newBytes],
    ['/dev/fd/N at its position', 'r+', (fd) => {
      fs.readSync(fd, Buffer.alloc(8));
      bindelta.patchSync(files.old, `/dev/fd/${fd}`, patch);
    }, newBytes, 8],
  ];
  for (const [name, flags, call, written, at = 'earlier line\n'.length] of cases) {
    await t.test(name, () => {
      const content = withDescriptor(flags, call);
      assert.deepEqual(content, Buffer.concat([Buffer.from('earlier line\n').subarray(0, at), written]));
    });
  }
  await t.test('/dev/stdout of the command, appending to a log', () => {
    const cli = path.resolve(__dirname, '..', '..', 'bin', 'bindelta.js');
    const content = withDescriptor('a', (fd) => {
      const run = spawnSync(process.execPath, [cli, 'patch', files.old, '/dev/stdout', patch],
        { stdio: ['ignore', fd, 'pipe'], encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
    });
    assert.deepEqual(content, Buffer.concat([Buffer.from('earlier line\n'), newBytes]));
  });
  await t.test('a descriptor not open for writing', () => {
    const content = withDescriptor('r', (fd) => assert.throws(() => bindelta.diffSync(files.old, files.new, `/dev/fd/${fd}`),
      { message: 'Bad file descriptor (os error 9)' }));
    assert.equal(content.toString(), 'earlier line\n');
  });
  assert.deepEqual(temporaries(dir), []);
});

test('a file patched in place keeps its mode and owner; a new one takes the old mode', { skip: NO_MODES }, async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: 'version one of the program', new: 'version two of the program' });
  const patch = path.join(dir, 'patch');
  bindelta.diffSync(files.old, files.new, patch);
  const cases = [
    { name: 'app', mode: 0o755 },
    { name: 'secret', mode: 0o600, owner: [1234, 4321] },
    { name: 'setuid', mode: 0o4755, owner: [1234, 4321] },
  ];
  for (const { name, mode, owner } of cases) {
    await t.test(name, { skip: owner && !isRoot && 'chown needs root' }, () => {
      const file = writeFiles(dir, { [name]: fs.readFileSync(files.old) })[name];
      if (owner) fs.chownSync(file, ...owner);
      fs.chmodSync(file, mode);
      const before = fs.statSync(file);
      // A new output takes the permission bits, never the owner or set-ID bits.
      bindelta.patchSync(file, path.join(dir, `${name}.new`), patch);
      const created = fs.statSync(path.join(dir, `${name}.new`));
      assert.deepEqual([created.mode & 0o7777, created.uid], [mode & 0o777 & ~umask(), process.getuid()]);
      bindelta.patchSync(file, file, patch);
      const after = fs.statSync(file);
      assert.deepEqual([after.mode, after.uid, after.gid], [before.mode, before.uid, before.gid]);
      assert.deepEqual(fs.readFileSync(file), fs.readFileSync(files.new));
    });
  }
  assert.deepEqual(temporaries(dir), []);
});

// The process umask, read without changing it.
function umask() {
  return parseInt(fs.readFileSync('/proc/self/status', 'utf8').match(/^Umask:\s+([0-7]+)$/m)[1], 8);
}

test('inputs that are not regular files are read to their end', {
  skip: skipOnWindows('bash process substitution, /proc and /dev/zero are Linux things'),
}, async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: randomBytes(50_000, 7), new: randomBytes(60_000, 8) });
  const out = path.join(dir, 'out');
  const patch = path.join(dir, 'patch');
  const roundTrip = (expected) => {
    bindelta.patchSync(files.old, out, patch);
    assert.deepEqual(fs.readFileSync(out), expected);
  };

  await t.test('process substitution and a pipe on stdin', () => {
    const script = `require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta()` +
      '.diffSync(process.argv[1], process.argv[2], process.argv[3])';
    // spawnSync's own stdin is a socket, which no path opens: the shell makes the pipes.
    for (const command of [`"$0" -e '${script}' "$1" <(cat "$2") "$3"`, `cat "$2" | "$0" -e '${script}' "$1" /dev/stdin "$3"`]) {
      const result = spawnSync('bash', ['-c', command, process.execPath, files.old, files.new, patch], { encoding: 'utf8' });
      assert.equal(result.status, 0, result.stderr);
      roundTrip(fs.readFileSync(files.new));
      fs.rmSync(patch);
    }
  });

  await t.test('a file of /proc', () => {
    bindelta.diffSync(files.old, '/proc/version', patch);
    roundTrip(fs.readFileSync('/proc/version'));
  });

  await t.test('/dev/zero runs into the memory limit', { skip: underAddressSanitizer && 'needs an address space limit' }, () => {
    const script = `try { require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta()` +
      `.diffSync(process.argv[1], '/dev/zero', process.argv[2]); } catch (e) { console.log(e.message); }`;
    // RLIMIT_AS of 4 GiB: Node starts, and a buffer of /dev/zero cannot grow past it.
    const limited = spawnSync('prlimit', [`--as=${4 * 1024 ** 3}`, process.execPath, '-e', script, files.old, patch],
      { encoding: 'utf8' });
    assert.equal(limited.stdout, 'out of memory\n', limited.stderr);
  });
  assert.deepEqual(temporaries(dir), []);
});
