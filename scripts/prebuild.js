#!/usr/bin/env node
'use strict';
// Makes the prebuilt addon that the package ships, so that installing it
// needs no compiler: a Release build copied to
// prebuilds/<platform>-<arch>/bindelta.node, stripped, and checked to load
// and to need no shared libzstd (the build links libzstd.a into the addon).
//
//   node scripts/prebuild.js [--build-dir DIR]     (npm run prebuilds)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { build } = require('./build');

const root = path.resolve(__dirname, '..');
const EXPORTS = ['diffSync', 'patchSync', 'verifyPatchSync', 'getPatchInfoSync', 'getFileSizeSync',
  'checkFileAccessSync', 'getCompressionRatioSync', 'diff', 'patch', 'verifyPatch',
  'DiffTask', 'PatchTask', 'VerifyPatchTask', 'readPatchInfoSync', 'readPatchInfo',
  'diffBufferSync', 'diffBuffer', 'patchBufferSync', 'patchBuffer'];

function fail(message) {
  throw new Error(message);
}

function output(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error || result.status !== 0) return null;
  return result.stdout;
}

// The shared libraries the addon asks the dynamic loader for.
function neededLibraries(file) {
  const dynamic = output('readelf', ['-d', file]);
  if (dynamic === null) fail(`cannot read the dynamic section of ${file} (readelf, from binutils, is needed)`);
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((match) => match[1]);
}

function checkLoads(file) {
  const probe = `process.stdout.write(JSON.stringify(Object.keys(require(process.argv[1]))))`;
  const keys = output(process.execPath, ['-e', probe, file]);
  if (keys === null) fail(`${file} does not load in this Node.js`);
  if (keys !== JSON.stringify(EXPORTS)) fail(`${file} exports ${keys}, expected ${JSON.stringify(EXPORTS)}`);
}

function prebuild({ buildDir = path.join(root, 'build-prebuild') } = {}) {
  build({ buildDir });
  const built = path.join(buildDir, 'Release', 'bindelta.node');
  if (!fs.existsSync(built)) fail(`the build made no ${built}`);
  const target = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'bindelta.node');
  fs.mkdirSync(path.dirname(target), { recursive: true });
  // Checked under another name first, so a failed run leaves no unchecked
  // prebuild behind; the name ends in .node so that require loads it.
  const staging = path.join(path.dirname(target), 'bindelta.unchecked.node');
  let needed;
  try {
    fs.copyFileSync(built, staging);
    if (output('strip', ['--strip-unneeded', staging]) === null) {
      console.error('bindelta: strip is not available; the prebuild keeps its symbols');
    }
    needed = neededLibraries(staging);
    const zstd = needed.filter((name) => name.startsWith('libzstd'));
    if (zstd.length > 0) {
      fail(`the addon needs ${zstd.join(', ')} at run time; install libzstd-dev, which provides libzstd.a, and rebuild`);
    }
    checkLoads(staging);
    fs.renameSync(staging, target);
  } finally {
    fs.rmSync(staging, { force: true });
  }
  const size = fs.statSync(target).size;
  console.log(`bindelta: prebuilt ${path.relative(root, target)} (${size} bytes), needs ${needed.join(', ')}`);
  return target;
}

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build-dir' && i + 1 < argv.length) options.buildDir = path.resolve(argv[++i]);
    else fail(`unknown argument ${argv[i]}; usage: node scripts/prebuild.js [--build-dir DIR]`);
  }
  return options;
}

if (require.main === module) {
  try {
    prebuild(parseArgs(process.argv.slice(2)));
  } catch (error) {
    console.error(`bindelta: prebuild failed: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { prebuild };
