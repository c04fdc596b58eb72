'use strict';
// Paths as Node's fs takes them: a string, a Buffer (its bytes as they are,
// a name that is no UTF-8 included) or a file: URL, in the synchronous and
// the promise forms; a URL of another scheme or with a host fails as fs
// fails, and anything else as before.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { loadBindelta, tempDir, writeFiles, randomBytes, skipOnWindows } = require('./helpers');

const bindelta = loadBindelta();

// A file name of bytes that are no UTF-8 (0xFF 0xFE), which a string would
// turn into U+FFFD.
const rawName = (dir, suffix) => Buffer.concat([Buffer.from(`${dir}/`), Buffer.from([0xff, 0xfe]), Buffer.from(suffix)]);

// Before Node.js 20.16 an addon cannot reach the url module to convert a URL.
const urlsConverted = typeof process.getBuiltinModule === 'function';
const noUrls = !urlsConverted && 'this Node.js gives an addon no url module';

test('Buffer and file: URL paths name the files their bytes and URLs name', {
  skip: noUrls || skipOnWindows('names that are not UTF-8 bytes have no Windows (UTF-16) counterpart'),
}, async (t) => {
  const dir = tempDir(t);
  const old = randomBytes(5000, 3);
  const next = Buffer.concat([old.subarray(0, 3000), Buffer.from('inserted'), old.subarray(3000)]);
  const files = writeFiles(dir, { old, next });
  const patch = rawName(dir, '.patch');
  const rebuilt = pathToFileURL(path.join(dir, 'rebuilt \u00e9 #1'));
  bindelta.diffSync(pathToFileURL(files.old), Buffer.from(files.next), patch);
  assert.ok(fs.existsSync(patch));
  const names = fs.readdirSync(dir, { encoding: 'buffer' });
  assert.ok(names.some((name) => name.equals(patch.subarray(dir.length + 1))));
  assert.equal(names.some((name) => name.includes(Buffer.from('\ufffd'))), false, 'no lossy name was written');
  bindelta.patchSync(new Uint8Array(Buffer.from(files.old)), rebuilt, patch);
  assert.ok(fs.readFileSync(rebuilt).equals(next));
  assert.equal(bindelta.verifyPatchSync(files.old, rebuilt, patch), true);
  assert.equal(bindelta.getFileSizeSync(patch), fs.statSync(patch).size);
  bindelta.checkFileAccessSync(rebuilt);
  assert.equal(bindelta.getPatchInfoSync(patch).size, fs.statSync(patch).size);
  assert.equal(bindelta.readPatchInfoSync(patch).newSize, next.length);
  assert.equal(bindelta.getCompressionRatioSync(files.old, rebuilt, patch).patchSize, fs.statSync(patch).size);

  const again = rawName(dir, '.again');
  await bindelta.diff(Buffer.from(files.old), pathToFileURL(files.next), again);
  await bindelta.patch(pathToFileURL(files.old), rawName(dir, '.out'), again);
  assert.ok(fs.readFileSync(rawName(dir, '.out')).equals(next));
  assert.equal(await bindelta.verifyPatch(Buffer.from(files.old), rawName(dir, '.out'), again), true);
  assert.equal((await bindelta.readPatchInfo(pathToFileURL(path.join(dir, 'missing')))
    .catch((error) => error)).reason, 'SYSTEM');
});

test('without the url module a URL path fails with InvalidArg', { skip: urlsConverted }, () => {
  assert.throws(() => bindelta.getFileSizeSync(pathToFileURL(__filename)),
    { code: 'InvalidArg', message: 'A file: URL path needs Node.js 20.16 or later' });
});

test('URLs fs refuses, NUL bytes and other objects fail as they do elsewhere', {
  skip: noUrls || skipOnWindows('fileURLToPath takes a URL with a host for a UNC path on Windows'),
}, async (t) => {
  const dir = tempDir(t);
  const files = writeFiles(dir, { old: 'old' });
  const conversion = (description) => ({
    code: 'StringExpected',
    message: `Failed to convert JavaScript value \`${description}\` into a native UTF-8 string`,
  });
  const nul = { code: 'GenericFailure', message: 'file name contained an unexpected NUL byte' };
  const cases = [
    [new URL('https://example.com/old'), { name: 'TypeError', code: 'ERR_INVALID_URL_SCHEME' }],
    [new URL('file://host/old'), { name: 'TypeError', code: 'ERR_INVALID_FILE_URL_HOST' }],
    [new URL('file:///a%00b'), nul],
    [Buffer.from('a\0b'), nul],
    [{ href: pathToFileURL(files.old).href }, conversion(`Object {"href":"${pathToFileURL(files.old).href}"}`)],
    [new Uint16Array(2), conversion('Object {"0":0,"1":0}')],
    [5, conversion('Number 5 ')],
  ];
  for (const [value, expected] of cases) {
    assert.throws(() => bindelta.getFileSizeSync(value), expected, String(value));
    await assert.rejects(async () => bindelta.patch(files.old, value, files.old), expected, String(value));
  }
});
