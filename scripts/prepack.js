#!/usr/bin/env node
'use strict';
// `npm pack` and `npm publish` run this first. A package without the
// prebuilt addons builds from source on every machine it is installed on,
// and fails without a compiler, so packing refuses unless every prebuild is
// there and fit to ship: built for its architecture, needing nothing newer
// than glibc 2.28 on Linux and only system DLLs on Windows. BINDELTA_PACK_WITHOUT_PREBUILDS=1 packs without the
// missing ones (the present ones are still checked).
const fs = require('node:fs');
const path = require('node:path');
const { ARCHITECTURES, prebuildProblems } = require('./elf');
const { windowsPrebuildProblems } = require('./pe');

const root = path.resolve(__dirname, '..');
const OVERRIDE = 'BINDELTA_PACK_WITHOUT_PREBUILDS';

// Every prebuild the package ships: what checks it, and what makes it.
const PREBUILDS = [
  ...Object.keys(ARCHITECTURES).map((arch) => ({ platform: 'linux', arch, problems: prebuildProblems,
    make: `npm run prebuilds -- --arch ${arch}` })),
  { platform: 'win32', arch: 'x64', problems: windowsPrebuildProblems,
    make: 'npm run prebuilds -- --arch x64 --platform win32' },
];

function prebuildPath({ platform, arch }) {
  return path.join('prebuilds', `${platform}-${arch}`, 'bindelta.node');
}

function check() {
  const allowMissing = process.env[OVERRIDE] === '1';
  const missing = PREBUILDS.filter((prebuild) => !fs.existsSync(path.join(root, prebuildPath(prebuild))));
  const problems = PREBUILDS.filter((prebuild) => !missing.includes(prebuild))
    .flatMap((prebuild) => prebuild.problems(path.join(root, prebuildPath(prebuild)), prebuild.arch));
  if (problems.length > 0) {
    return [`bindelta: refusing to pack, a prebuild is unfit to ship:\n  ${problems.join('\n  ')}`];
  }
  if (missing.length === 0) return [];
  const make = missing.map((prebuild) => prebuild.make).join(' && ');
  const names = missing.map(prebuildPath).join(', ');
  if (allowMissing) {
    console.error(`bindelta: warning: packing without ${names} (${OVERRIDE}=1): installing on those platforms compiles from source`);
    return [];
  }
  return [`bindelta: refusing to pack without ${names}: make them with ${make}, ` +
    `or set ${OVERRIDE}=1 to pack a package that compiles from source on those platforms`];
}

if (require.main === module) {
  const errors = check();
  for (const error of errors) console.error(error);
  process.exit(errors.length > 0 ? 1 : 0);
}
