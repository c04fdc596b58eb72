'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { loadBindelta, tempDir, writeFiles } = require('./helpers');

const bindelta = loadBindelta();

// Loads the addon inside a worker thread, uses it there and posts back what
// it saw.
const WORKER_SOURCE = `
const { parentPort, workerData } = require('node:worker_threads');
const bindelta = require(workerData.helpers).loadBindelta();
const outcome = (call) => {
  try { return { value: call() }; } catch (error) { return { message: error.message, code: error.code }; }
};
(async () => {
  parentPort.postMessage({
    keys: Object.keys(bindelta),
    size: bindelta.getFileSizeSync(workerData.file),
    info: bindelta.getPatchInfoSync(workerData.file),
    missing: outcome(() => bindelta.getFileSizeSync(workerData.missing)),
    badArgument: outcome(() => bindelta.checkFileAccessSync(7)),
    construct: outcome(() => new bindelta.DiffTask()),
    rejection: await bindelta.verifyPatch(workerData.missing, workerData.missing, workerData.missing)
      .then(() => null, (error) => ({ message: error.message, code: error.code })),
    tagged: bindelta.getFileSizeSync.tag ?? null,
  });
})();
`;

function runWorker(workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER_SOURCE, { eval: true, workerData });
    let message;
    worker.once('message', (value) => { message = value; });
    worker.once('error', reject);
    worker.once('exit', (code) => (code === 0 ? resolve(message) : reject(new Error(`worker exited ${code}`))));
  });
}

test('a worker thread that loads the module gets its own working functions', async (t) => {
  const dir = tempDir(t);
  const { file } = writeFiles(dir, { file: 'twelve bytes' });
  const missing = path.join(dir, 'missing');
  // A mark on the main thread's function must not show up in any worker.
  bindelta.getFileSizeSync.tag = 'main';
  t.after(() => { delete bindelta.getFileSizeSync.tag; });

  const workerData = { helpers: require.resolve('./helpers'), file, missing };
  const results = await Promise.all(Array.from({ length: 4 }, () => runWorker(workerData)));
  for (const result of results) {
    assert.deepEqual(result.keys, Object.keys(bindelta));
    assert.equal(result.size, 12);
    assert.deepEqual(result.info, { size: 12, compressed: true });
    assert.deepEqual(result.missing, { message: 'No such file or directory (os error 2)', code: 'GenericFailure' });
    assert.equal(result.badArgument.code, 'StringExpected');
    assert.equal(result.construct.message, 'Class contains no `constructor`, can not new it!');
    assert.equal(result.rejection.code, 'GenericFailure');
    assert.equal(result.tagged, null);
  }

  // The main thread's functions still work after the workers are gone.
  assert.equal(bindelta.getFileSizeSync(file), 12);
  assert.equal(await bindelta.verifyPatch(missing, missing, missing).catch((error) => error.code), 'GenericFailure');
});
