'use strict';
// Long work under control: an AbortSignal, progress reports, and an
// environment that goes away while a task runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { loadBindelta, tempDir, writeFiles, randomBytes, listDir, frameOfBlocks } = require('./helpers');

const bindelta = loadBindelta();

// A pair whose diff sorts for a while and searches for longer: the new
// file has scattered edits and a quarter of unrelated bytes.
function slowPair(size = 8 << 20) {
  const old = randomBytes(size, 5);
  const next = Buffer.from(old);
  for (let i = 0; i < next.length; i += 61) next[i] ^= 1;
  randomBytes(size >> 2, 9).copy(next, size >> 1);
  return { old, next };
}
const slow = slowPair();

function isAbortError(reason) {
  return (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.name, 'AbortError');
    assert.equal(error.code, 'ABORT_ERR');
    assert.equal(error.message, 'The operation was aborted');
    assert.equal(error.cause, reason);
    return true;
  };
}

// The operations with a signal, on files in dir; `start(options)` starts one.
function operations(dir) {
  const files = writeFiles(dir, { old: slow.old, new: slow.next });
  const patchFile = path.join(dir, 'patch');
  bindelta.diffSync(files.old, files.new, patchFile, { level: 1 });
  const patchData = fs.readFileSync(patchFile);
  const out = path.join(dir, 'out');
  return {
    files, out,
    cases: [
      { name: 'diff', start: (options) => bindelta.diff(files.old, files.new, out, options), publishes: true },
      { name: 'patch', start: (options) => bindelta.patch(files.old, out, patchFile, options), publishes: true },
      { name: 'verifyPatch', start: (options) => bindelta.verifyPatch(files.old, files.new, patchFile, options) },
      { name: 'diffBuffer', start: (options) => bindelta.diffBuffer(slow.old, slow.next, options) },
      { name: 'patchBuffer', start: (options) => bindelta.patchBuffer(slow.old, patchData, options) },
    ],
  };
}

test('an aborted signal rejects with the AbortError and leaves nothing behind', async (t) => {
  const dir = tempDir(t);
  const { cases, out } = operations(dir);
  const before = listDir(dir);
  for (const { name, start, publishes = false } of cases) {
    await t.test(`${name}: aborted before the call`, async () => {
      const reason = new Error('the user went away');
      await assert.rejects(start({ signal: AbortSignal.abort(reason) }), isAbortError(reason));
    });
    await t.test(`${name}: aborted right after the call`, async () => {
      const controller = new AbortController();
      const settled = start({ signal: controller.signal });
      controller.abort('stop');
      // A diff or patch may have put its file in place before the abort:
      // it then resolves, and the file is whole.
      const resolved = await settled.then(() => true, (error) => {
        assert.ok(isAbortError('stop')(error));
        return false;
      });
      if (resolved) {
        assert.ok(publishes, `${name} resolved after an abort`);
        assert.ok(fs.statSync(out).size > 0);
      }
    });
    await t.test(`${name}: aborted after it settled`, async () => {
      const controller = new AbortController();
      await start({ signal: controller.signal });
      controller.abort();
    });
    assert.deepEqual(listDir(dir).filter((file) => file !== 'out'), before);
    fs.rmSync(path.join(dir, 'out'), { force: true });
  }
});

// Entries that move no bytes reach no chunk of output: a 256 KiB patch of
// 8 GiB of (0, 0, 0) entries (the last one cut) takes seconds to decode,
// and an abort must still end it at once, not with "unexpected end of
// file" at its end.
test('a patch of entries that move no bytes answers an abort', async (t) => {
  const dir = tempDir(t);
  const patch = frameOfBlocks(Array.from({ length: 65536 }, () => ({ rle: 0, size: 128 << 10 })));
  const files = writeFiles(dir, { old: 'old', new: 'new', patch });
  const out = path.join(dir, 'out');
  const cases = [
    ['patch', (signal) => bindelta.patch(files.old, out, files.patch, { signal })],
    ['verifyPatch', (signal) => bindelta.verifyPatch(files.old, files.new, files.patch, { signal })],
    ['patchBuffer', (signal) => bindelta.patchBuffer(Buffer.from('old'), patch, { signal })],
  ];
  for (const [name, start] of cases) {
    await t.test(name, async () => {
      const controller = new AbortController();
      const pending = start(controller.signal);
      setTimeout(() => controller.abort('stop'), 20);
      await assert.rejects(pending, isAbortError('stop'));
    });
  }
  assert.deepEqual(listDir(dir), ['new', 'old', 'patch']);
});

// Teardown cancels the task the same way: process.exit() does not wait for
// a minute of such entries (64 GiB of them) to be decoded.
test('process.exit() during a patch of entries that move no bytes does not wait for it', (t) => {
  const dir = tempDir(t);
  const patch = frameOfBlocks(Array.from({ length: 1 << 19 }, () => ({ rle: 0, size: 128 << 10 })));
  const files = writeFiles(dir, { old: 'old', patch });
  const script = `require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta()
    .patch(${JSON.stringify(files.old)}, ${JSON.stringify(path.join(dir, 'new'))}, ${JSON.stringify(files.patch)});
    setTimeout(() => process.exit(5), 20);`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 5, result.stderr);
  assert.deepEqual(listDir(dir), ['old', 'patch']);
});

test('a diff aborted in the middle of a phase publishes nothing', async (t) => {
  const dir = tempDir(t);
  const { files, out, cases } = operations(dir);
  const before = listDir(dir);
  for (const phase of ['sorting', 'searching']) {
    for (const { name, start } of cases.filter((c) => c.name.startsWith('diff'))) {
      await t.test(`${name} in ${phase}`, async () => {
        const controller = new AbortController();
        const seen = [];
        const onProgress = (progress) => {
          seen.push(progress.phase);
          if (progress.phase === phase && progress.completed < progress.total) controller.abort(phase);
        };
        await assert.rejects(start({ signal: controller.signal, onProgress }), isAbortError(phase));
        assert.ok(seen.includes(phase), `reported ${seen}`);
        assert.deepEqual(listDir(dir), before);
      });
    }
  }
  assert.equal(fs.existsSync(out), false);
  assert.ok(files);
});

// Periodic data shifted by one byte has the search write an entry every
// period, each reaching back over all the data since the shift: without
// runs of its period to cross (periods above 4096), a diff of a few MB takes
// seconds, and an abort must not wait for thousands of such entries.
test('a diff of periodic data shifted by a byte is aborted in its search', async () => {
  const unit = randomBytes(5000, 21);
  const old = Buffer.alloc(8 << 20);
  for (let at = 0; at < old.length; at += unit.length) unit.copy(old, at);
  const next = Buffer.concat([Buffer.from('x'), old]);
  const controller = new AbortController();
  const onProgress = (progress) => {
    if (progress.phase === 'searching' && progress.completed < progress.total) controller.abort('searching');
  };
  await assert.rejects(bindelta.diffBuffer(old, next, { signal: controller.signal, onProgress }),
    isAbortError('searching'));
});

test('progress runs through the phases in order, never back, each to its total', async (t) => {
  const dir = tempDir(t);
  const { cases, files } = operations(dir);
  const expected = {
    diff: ['reading', 'sorting', 'searching'],
    patch: ['reading', 'applying'],
    verifyPatch: ['reading', 'verifying'],
    diffBuffer: ['reading', 'sorting', 'searching'],
    patchBuffer: ['reading', 'applying'],
  };
  const totals = { reading: null, sorting: slow.old.length, searching: slow.next.length };
  for (const { name, start } of cases) {
    await t.test(name, async () => {
      const reports = [];
      await start({ onProgress: (progress) => reports.push(progress) });
      const phases = [...new Set(reports.map((report) => report.phase))];
      assert.deepEqual(phases, expected[name]);
      for (const phase of phases) {
        const mine = reports.filter((report) => report.phase === phase);
        const { total } = mine[0];
        for (let i = 0; i < mine.length; i++) {
          assert.equal(mine[i].total, total);
          assert.ok(mine[i].completed <= total);
          if (i > 0) assert.ok(mine[i].completed > mine[i - 1].completed, `${phase} goes forward`);
        }
        assert.equal(mine.at(-1).completed, total, `${phase} ends at its total`);
        if (totals[phase]) assert.equal(total, totals[phase], phase);
      }
      // Phases do not interleave: each appears in one run.
      assert.deepEqual(reports.map((report) => report.phase).filter((p, i, all) => p !== all[i - 1]), phases);
    });
  }
  assert.ok(files);
});

// Each phase's reports, in order, checked for what every report must show:
// the phase's total from its first report on, and a count below it until
// the phase's last report.
function reportsByPhase(reports) {
  const byPhase = new Map();
  for (const report of reports) byPhase.set(report.phase, [...(byPhase.get(report.phase) ?? []), report]);
  for (const [phase, mine] of byPhase) {
    const { total } = mine.at(-1);
    assert.ok(total > 0, phase);
    assert.ok(mine.every((report) => report.total === total), `${phase}: its total from the first report on`);
    assert.ok(mine.slice(0, -1).every((report) => report.completed < total), `${phase}: its total only at its end`);
  }
  return byPhase;
}

// libsais cannot report: while it sorts, the sort's estimate moves, below
// the total, whether the sort may be left behind (a file's) or not (the
// caller's bytes).
test('a long suffix sort reports an estimate that moves and stays below its total', async (t) => {
  const { old, next } = slowPair(32 << 20);
  const dir = tempDir(t);
  const files = writeFiles(dir, { old, new: next });
  const starts = {
    diff: (options) => bindelta.diff(files.old, files.new, path.join(dir, 'patch'), options),
    diffBuffer: (options) => bindelta.diffBuffer(old, next, options),
  };
  for (const [name, start] of Object.entries(starts)) {
    await t.test(name, async () => {
      const reports = [];
      await start({ onProgress: (progress) => reports.push(progress) });
      const sorting = reportsByPhase(reports).get('sorting');
      assert.ok(new Set(sorting.slice(0, -1).map((report) => report.completed)).size > 1, 'more than one estimate');
      assert.equal(sorting.at(-1).completed, old.length);
    });
  }
});

// At the slow levels, workers compress while the search runs and after it,
// and what is left after it is a phase of its own.
test('a diff at a slow level with compression workers reports compressing last', async () => {
  const { old, next } = slowPair(4 << 20);
  const reports = [];
  await bindelta.diffBuffer(old, next, { level: 19, threads: 2, onProgress: (progress) => reports.push(progress) });
  const byPhase = reportsByPhase(reports);
  assert.deepEqual([...byPhase.keys()], ['reading', 'sorting', 'searching', 'compressing']);
  const compressing = byPhase.get('compressing');
  assert.equal(compressing.at(-1).completed, compressing.at(-1).total);
});

test('a progress callback that throws rejects with its exception and publishes nothing', async (t) => {
  const dir = tempDir(t);
  const { cases } = operations(dir);
  const before = listDir(dir);
  // Any value may be thrown, a primitive as well as an Error. A diff
  // reports first while it sorts, long before it ends.
  for (const thrown of [new RangeError('no room for the bar'), 42, 'a string', undefined, null, Symbol('bar')]) {
    for (const { name, start } of cases.filter((c) => c.name.startsWith('diff'))) {
      await t.test(`${name}, throwing ${String(thrown)}`, async () => {
        let calls = 0;
        await assert.rejects(start({ onProgress: () => { calls++; throw thrown; } }), (error) => error === thrown);
        assert.equal(calls, 1);
        assert.deepEqual(listDir(dir), before);
      });
    }
  }
});

// A signal whose addEventListener throws (or overflows the stack): the
// call throws that very value and starts nothing.
test('what the signal throws when listened to is what the call throws', async (t) => {
  const dir = tempDir(t);
  const { cases } = operations(dir);
  for (const thrown of [new TypeError('no listeners here'), 42, undefined]) {
    for (const { name, start } of cases) {
      await t.test(`${name}, throwing ${String(thrown)}`, () => {
        const { signal } = new AbortController();
        signal.addEventListener = () => { throw thrown; };
        assert.throws(() => start({ signal }), (error) => error === thrown);
      });
    }
  }
  await t.test('at every depth of a nearly full stack', async () => {
    const { signal } = new AbortController();
    const results = [];
    // Each frame, from the deepest up, calls once the frames below
    // overflowed; the first call that has room enough returns a promise.
    const deeper = () => {
      try {
        return deeper();
      } catch {
        const result = bindelta.diffBuffer(slow.old.subarray(0, 64), slow.next.subarray(0, 64), { signal });
        results.push(result);
        return result;
      }
    };
    const made = await deeper();
    assert.ok(Buffer.isBuffer(made));
    for (const result of results) assert.ok(result instanceof Promise, `returned ${result}`);
  });
});

// The listener a signal keeps may be called after its task settled (a
// signal that does not let go of it); it must find nothing to cancel.
test('an abort listener called after its task settled cancels nothing', (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: slow.old.subarray(0, 1 << 20), new: slow.next.subarray(0, 1 << 20) });
  const script = `
    const assert = require('node:assert/strict');
    const fs = require('node:fs');
    const bindelta = require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta();
    const [old, next] = [fs.readFileSync(${JSON.stringify(files.old)}), fs.readFileSync(${JSON.stringify(files.new)})];
    (async () => {
      for (const form of ['diffBuffer', 'patchBuffer']) {
        const { signal } = new AbortController();
        const kept = [];
        const removed = [];
        signal.addEventListener = (type, listener) => kept.push(listener);
        signal.removeEventListener = (type, listener) => removed.push(listener);
        const patch = bindelta.diffBufferSync(old, next);
        const settled = form === 'diffBuffer' ? bindelta.diffBuffer(old, next, { signal }) : bindelta.patchBuffer(old, patch, { signal });
        await settled;
        assert.equal(kept.length, 1);
        assert.deepEqual(removed, kept);
        // Tasks started after it settled, which may live where its record was.
        const later = [bindelta.diffBuffer(old, next), bindelta.patchBuffer(old, patch)];
        kept[0]();
        const [made, rebuilt] = await Promise.all(later);
        assert.deepEqual(bindelta.patchBufferSync(old, made), next);
        assert.deepEqual(rebuilt, next);
        kept[0]();
      }
    })().then(() => process.stdout.write('nothing cancelled'));`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'nothing cancelled');
});

test('signal and onProgress are checked', () => {
  for (const [options, message] of [
    [{ signal: {} }, 'The option `signal` must be an AbortSignal'],
    [{ signal: null }, 'The option `signal` must be an AbortSignal'],
    [{ onProgress: 'yes' }, 'The option `onProgress` must be a function'],
    // An AbortSignal that says neither yes nor no.
    [{ signal: Object.defineProperty(new AbortController().signal, 'aborted', { value: 'no' }) },
      'The option `signal` must be an AbortSignal'],
  ]) {
    assert.throws(() => bindelta.patch('a', 'b', 'c', options), { code: 'InvalidArg', message });
    assert.throws(() => bindelta.diffBuffer(Buffer.alloc(1), Buffer.alloc(1), options), { code: 'InvalidArg', message });
  }
  // The synchronous forms take neither.
  assert.throws(() => bindelta.diffSync('a', 'b', 'c', { signal: new AbortController().signal }),
    { code: 'InvalidArg', message: 'Unknown option `signal`' });
});

// The worker announces the search, and is terminated there; on one
// thread, so that the search outlasts the message and the termination.
const TERMINATED_WORKER = `
const { parentPort, workerData } = require('node:worker_threads');
const bindelta = require(workerData.helpers).loadBindelta();
bindelta.diff(workerData.old, workerData.new, workerData.patch, {
  threads: 1,
  onProgress: (progress) => { if (progress.phase === 'searching') parentPort.postMessage('searching'); },
});
`;

test('a Worker terminated during a diff leaves no temporary file and no patch', async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: slow.old, new: slow.next });
  const patchFile = path.join(dir, 'patch');
  const worker = new Worker(TERMINATED_WORKER, {
    eval: true, workerData: { helpers: require.resolve('./helpers'), old: files.old, new: files.new, patch: patchFile },
  });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.deepEqual(listDir(dir), ['new', 'old']);
});

test('process.exit() during a diff leaves no temporary file and no patch', async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: slow.old, new: slow.next });
  // Even when every 'exit' listener is gone.
  for (const before of ['', "process.removeAllListeners('exit');"]) {
    await t.test(before || 'with the exit listeners', () => {
      const script = `require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta()
        .diff(${JSON.stringify(files.old)}, ${JSON.stringify(files.new)}, ${JSON.stringify(path.join(dir, 'patch'))},
          { onProgress: (progress) => { if (progress.phase === 'searching') { ${before} process.exit(5); } } });`;
      const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
      assert.equal(result.status, 5, result.stderr);
      assert.deepEqual(listDir(dir), ['new', 'old']);
    });
  }
});

// The suffix sort of a large old file cannot be interrupted: it is left to
// end on its own thread, and an abort, a terminated Worker or an exiting
// process must not wait for it or be harmed by it.
const LARGE_OLD_SIZE = 64 << 20;

function largeOldPair(dir) {
  const old = randomBytes(LARGE_OLD_SIZE, 11);
  return writeFiles(dir, { old, new: old.subarray(0, 1 << 20) });
}

test('a diff aborted while it sorts a large old input rejects with the AbortError and publishes nothing', async (t) => {
  const dir = tempDir(t);
  const files = largeOldPair(dir);
  const forms = {
    diff: (options) => bindelta.diff(files.old, files.new, path.join(dir, 'patch'), options),
    // Its inputs are copies of its own, which the sort left behind keeps.
    diffBuffer: (options) => bindelta.diffBuffer(fs.readFileSync(files.old), fs.readFileSync(files.new), options),
  };
  for (const [name, start] of Object.entries(forms)) {
    await t.test(name, async () => {
      const controller = new AbortController();
      const started = start({
        signal: controller.signal,
        onProgress: (progress) => { if (progress.phase === 'sorting') controller.abort('sorting'); },
      });
      await assert.rejects(started, isAbortError('sorting'));
      assert.deepEqual(listDir(dir), ['new', 'old']);
    });
  }
});

test('a process ends cleanly while a sort it left behind runs on', async (t) => {
  const dir = tempDir(t);
  const files = largeOldPair(dir);
  const helpers = JSON.stringify(require.resolve('./helpers'));
  const diffUntilSorting = (onSorting) => `require(${helpers}).loadBindelta().diff(
      ${JSON.stringify(files.old)}, ${JSON.stringify(files.new)}, ${JSON.stringify(path.join(dir, 'patch'))},
      { onProgress: (progress) => { if (progress.phase === 'sorting') ${onSorting}; } });`;
  const scripts = {
    'process.exit()': diffUntilSorting('process.exit(5)'),
    'Worker.terminate()': `const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(diffUntilSorting("require('node:worker_threads').parentPort.postMessage('sorting')"))},
        { eval: true });
      // The process lives on while the sort the Worker left behind ends.
      worker.once('message', () => worker.terminate().then(() => setTimeout(() => process.exit(5), 3000)));`,
  };
  for (const [name, script] of Object.entries(scripts)) {
    await t.test(name, () => {
      const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.status, 5, result.stderr);
      assert.deepEqual(listDir(dir), ['new', 'old']);
    });
  }
});
