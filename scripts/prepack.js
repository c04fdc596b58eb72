#!/usr/bin/env node
'use strict';
// `npm pack` and `npm publish` run this first. A package without the
// prebuilt addons builds from source on every machine it is installed on,
// and fails without a compiler, so packing refuses unless every prebuild is
// there and fit to ship: built for its architecture, needing nothing newer
// than glibc 2.28. BINDELTA_PACK_WITHOUT_PREBUILDS=1 packs without the
// missing ones (the present ones are still checked).
const fs = require('node:fs');
const path = require('node:path');
const { ARCHITECTURES, prebuildProblems } = require('./elf');

const root = path.resolve(__dirname, '..');
const OVERRIDE = 'BINDELTA_PACK_WITHOUT_PREBUILDS';

function prebuildPath(arch) {
  return path.join('prebuilds', `linux-${arch}`, 'bindelta.node');
}

function check() {
  const allowMissing = process.env[OVERRIDE] === '1';
  const missing = Object.keys(ARCHITECTURES).filter((arch) => !fs.existsSync(path.join(root, prebuildPath(arch))));
  const problems = Object.keys(ARCHITECTURES).filter((arch) => !missing.includes(arch))
    .flatMap((arch) => prebuildProblems(path.join(root, prebuildPath(arch)), arch));
  if (problems.length > 0) {
    return [`bindelta: refusing to pack, a prebuild is unfit to ship:\n  ${problems.join('\n  ')}`];
  }
  if (missing.length === 0) return [];
  const make = missing.map((arch) => `npm run prebuilds -- --arch ${arch}`).join(' && ');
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
