'use strict';
// createPatchStream as an updater uses it: a patch of a real executable
// downloaded from a loopback HTTP server with fetch and piped in as it
// arrives. Whatever goes wrong on the way, the old file and the file at
// the new path stay as they were, nothing is left beside them, and the
// failure names its reason.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Readable, Transform } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { loadBindelta, tempDir, listDir, randomBytes, skipUnderWine } = require('./helpers');

const bindelta = loadBindelta();

// Node's own executable as the installed program, and a next version of
// it: the same with bytes appended (which leaves it runnable) and a stretch
// of its middle changed.
function makeRelease(dir) {
  const old = fs.readFileSync(process.execPath);
  const next = Buffer.concat([old, randomBytes(256 << 10, 7)]);
  const files = {
    old: path.join(dir, 'program'), next: path.join(dir, 'next'), patch: path.join(dir, 'patch'),
    plain: path.join(dir, 'plain'), out: path.join(dir, `installed${path.extname(process.execPath)}`),
  };
  fs.writeFileSync(files.old, old, { mode: 0o755 });
  fs.writeFileSync(files.next, next);
  bindelta.diffSync(files.old, files.next, files.patch, { search: 'compact' });
  bindelta.diffSync(files.old, files.next, files.plain, { search: 'compact', integrity: false });
  return files;
}

// A server for the patch bytes: `/full` sends them all, `/cut` half of them
// and then closes the connection mid-body, `/short` ends a body of no
// declared length after half, `/stall` sends half and then nothing.
async function servePatch(t, patch) {
  const half = patch.subarray(0, patch.length >> 1);
  const server = http.createServer((request, response) => {
    if (request.url === '/short') {
      request.socket.end(Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n'), half]));
      return;
    }
    if (request.url === '/full') {
      response.setHeader('Content-Length', patch.length);
      response.end(patch);
      return;
    }
    response.setHeader('Content-Length', patch.length);
    response.write(half, () => {
      if (request.url === '/cut') response.destroy();
    });
  });
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return (name) => `http://127.0.0.1:${server.address().port}/${name}`;
}

const NO_LOOPBACK = skipUnderWine('loopback TCP connections fail ("connect UNKNOWN")');

async function download(url, target) {
  const response = await fetch(url);
  await pipeline(Readable.fromWeb(response.body), target);
}

test('a downloaded patch rebuilds the executable byte for byte, through fromWeb and the web stream itself', {
  skip: NO_LOOPBACK,
}, async (t) => {
  const dir = tempDir(t);
  const files = makeRelease(dir);
  const before = listDir(dir);
  const urlOf = await servePatch(t, fs.readFileSync(files.patch));
  const phases = new Set();
  await download(urlOf('full'),
    bindelta.createPatchStream(files.old, files.out, { onProgress: ({ phase }) => phases.add(phase) }));
  assert.ok(fs.readFileSync(files.out).equals(fs.readFileSync(files.next)));
  assert.deepEqual([...phases].sort(), ['applying', 'reading']);
  assert.deepEqual(listDir(dir), [...before, path.basename(files.out)].sort());
  if (process.platform !== 'win32') assert.equal(fs.statSync(files.out).mode & 0o777, 0o755);
  const ran = spawnSync(files.out, ['-p', '6 * 7'], { encoding: 'utf8' });
  assert.equal(ran.stdout.trim(), '42', ran.stderr);

  // A web ReadableStream goes into pipeline as it is, where pipeline takes one.
  fs.rmSync(files.out);
  const response = await fetch(urlOf('full'));
  const direct = pipeline(response.body, bindelta.createPatchStream(files.old, files.out));
  await direct.catch((error) => {
    if (error.code !== 'ERR_INVALID_ARG_TYPE') throw error;
  });
  if (fs.existsSync(files.out)) assert.ok(fs.readFileSync(files.out).equals(fs.readFileSync(files.next)));
});

test('a plain patch, which has no trailer, applies as it arrives', async (t) => {
  const dir = tempDir(t);
  const files = makeRelease(dir);
  await pipeline(fs.createReadStream(files.plain, { highWaterMark: 1000 }),
    bindelta.createPatchStream(files.old, files.out));
  assert.ok(fs.readFileSync(files.out).equals(fs.readFileSync(files.next)));
});

// Bytes in transit that stop after half of the patch, then act.
const afterHalf = (patchSize, act) => {
  let seen = 0;
  return new Transform({
    transform(chunk, _encoding, callback) {
      callback(null, chunk);
      seen += chunk.length;
      if (seen >= patchSize / 2 && seen - chunk.length < patchSize / 2) act();
    },
  });
};

test('a download that fails part way leaves both files as they were and nothing beside them', async (t) => {
  const dir = tempDir(t);
  const files = makeRelease(dir);
  const patch = fs.readFileSync(files.patch);
  const urlOf = NO_LOOPBACK ? null : await servePatch(t, patch);
  const corrupted = Buffer.from(patch);
  corrupted[corrupted.length >> 1] ^= 0x20;
  fs.writeFileSync(files.out, 'the version before');
  const before = listDir(dir);
  const mine = new Error('the updater gave up');
  // The patch in 64 KiB pieces from memory: a file's read stream that a
  // failed pipeline destroys may stay open under wine until the process
  // ends, and then the directory cannot be removed.
  const pieces = () => Readable.from(Array.from({ length: Math.ceil(patch.length / 65536) },
    (_, i) => patch.subarray(i * 65536, (i + 1) * 65536)));

  // Half the patch, and then nothing: the source stays open.
  const stalled = () => {
    const source = new Readable({ read() {} });
    source.push(patch.subarray(0, patch.length >> 1));
    return source;
  };
  const ABORTED = { name: 'AbortError', code: 'ABORT_ERR', reason: 'ABORTED' };
  const abortSoon = (controller) => setTimeout(() => controller.abort(), 200);
  // [name, what to do with the stream, the failure it ends with, the old
  // file, what to do meanwhile, whether it needs the server]
  const cases = [
    ['a connection cut half-way', (target) => download(urlOf('cut'), target),
      (error) => error.name === 'TypeError' && error.reason === undefined, files.old, null, true],
    ['a body that ends early', (target) => download(urlOf('short'), target), { reason: 'PATCH_TRUNCATED' },
      files.old, null, true],
    ['a corrupted byte', (target) => pipeline(Readable.from([corrupted]), target), { reason: 'PATCH_CORRUPT' }],
    ['another old file', (target) => pipeline(pieces(), target),
      { reason: 'OLD_FILE_MISMATCH' }, files.next],
    ['an abort half-way', (target) => pipeline(stalled(), target), ABORTED, files.old, abortSoon],
    ['an abort half-way through a download', (target) => download(urlOf('stall'), target), ABORTED, files.old,
      abortSoon, true],
    ['destroy with an error', (target) => pipeline(pieces(),
      afterHalf(patch.length, () => target.destroy(mine)), target), (error) => error === mine],
  ];
  for (const [name, run, failure, old = files.old, whileRunning, online] of cases) {
    if (online && NO_LOOPBACK) continue;
    const controller = new AbortController();
    const target = bindelta.createPatchStream(old, files.out, { signal: controller.signal });
    // pipeline may settle before the stream has removed its file: 'close' says it has.
    const closed = new Promise((resolve) => { target.on('close', resolve); });
    whileRunning?.(controller);
    await assert.rejects(run(target), failure, name);
    await closed;
    assert.deepEqual(listDir(dir), before, name);
    assert.equal(fs.readFileSync(files.out, 'utf8'), 'the version before', name);
  }
  assert.ok(fs.readFileSync(files.old).equals(fs.readFileSync(process.execPath)));
});

test('an aborted signal fails the stream at once; bad arguments throw as patch\'s do', async (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'out');
  const target = bindelta.createPatchStream(process.execPath, out, { signal: AbortSignal.abort() });
  await assert.rejects(pipeline(Readable.from([Buffer.alloc(10)]), target), { name: 'AbortError', reason: 'ABORTED' });
  assert.deepEqual(listDir(dir), []);
  assert.throws(() => bindelta.createPatchStream(1, out), { code: 'StringExpected' });
  assert.throws(() => bindelta.createPatchStream('a', out, { level: 3 }), { code: 'InvalidArg' });
  assert.throws(() => bindelta.createPatchStream('a', out, { signal: 'no' }), { code: 'InvalidArg' });
  // A missing old file fails the stream, before a byte arrives.
  const missing = bindelta.createPatchStream(path.join(dir, 'missing'), out);
  await assert.rejects(pipeline(Readable.from([Buffer.alloc(10)]), missing), { reason: 'SYSTEM' });
  assert.deepEqual(listDir(dir), []);
});

// The pool has four threads: streams that wait for their bytes hold none.
test('streams waiting for their bytes leave the worker pool free', async (t) => {
  const dir = tempDir(t);
  const files = makeRelease(dir);
  const waiting = Array.from({ length: 6 }, (_, i) => bindelta.createPatchStream(files.old, path.join(dir, `w${i}`)));
  for (const stream of waiting) stream.write(fs.readFileSync(files.patch).subarray(0, 1000));
  await bindelta.patch(files.old, files.out, files.patch);
  assert.ok(fs.readFileSync(files.out).equals(fs.readFileSync(files.next)));
  await Promise.all(waiting.map((stream) => new Promise((resolve) => {
    stream.on('close', resolve);
    stream.destroy();
  })));
  assert.deepEqual(listDir(dir).filter((name) => name.startsWith('w')), []);
});

// A stream left open when its environment ends: the process exits, or the
// Worker that made it is terminated, while the stream waits for bytes.
// Each runs in a child process, which must end cleanly and leave nothing.
test('process.exit and Worker.terminate with a stream open end cleanly', async (t) => {
  const dir = tempDir(t);
  const files = makeRelease(dir);
  const before = listDir(dir);
  const opened = `
    const bindelta = require(${JSON.stringify(require.resolve('./helpers'))}).loadBindelta();
    const stream = bindelta.createPatchStream(${JSON.stringify(files.old)}, ${JSON.stringify(files.out)});
    stream.write(require('node:fs').readFileSync(${JSON.stringify(files.patch)}).subarray(0, 100000));`;
  const scripts = {
    exit: `${opened}\nsetTimeout(() => process.exit(3), 100);`,
    terminate: `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(opened)} + 'setInterval(() => {}, 1000);', { eval: true });
      setTimeout(() => worker.terminate().then(() => process.exit(3)), 300);`,
  };
  for (const [name, script] of Object.entries(scripts)) {
    const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(result.status, 3, `${name}: ${result.stderr}`);
    assert.deepEqual(listDir(dir), before, name);
  }
});
