'use strict';
// Shared fixtures for the JavaScript tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The addon under test: BINDELTA_ADDON names a build to load (a sanitizer
// build, say); otherwise the package root.
function loadBindelta() {
  const addon = process.env.BINDELTA_ADDON;
  return addon ? require(path.resolve(addon)) : require('../..');
}

// A fresh directory, removed when the test ends.
function tempDir(t, prefix = 'bindelta-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes each named file (Buffer or string) into dir; returns their paths.
function writeFiles(dir, files) {
  const paths = {};
  for (const [name, content] of Object.entries(files)) {
    paths[name] = path.join(dir, name);
    fs.writeFileSync(paths[name], content);
  }
  return paths;
}

// Deterministic pseudo-random bytes, so a failing case can be replayed.
function randomBytes(length, seed = 1) {
  const bytes = Buffer.alloc(length);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

// The file names in dir, to show that nothing was left behind.
function listDir(dir) {
  return fs.readdirSync(dir).sort();
}

module.exports = { loadBindelta, tempDir, writeFiles, randomBytes, listDir };
