#!/usr/bin/env bash
# The Windows stage of CI, under wine with the win-x64 Node.js of the
# version CI tests on Linux:
#   - the win32-x64 prebuild, cross-compiled with mingw-w64 and checked;
#   - the JavaScript suite against it, loaded by the package's own loader
#     (test/js/windows.test.js among it: a renamed node.exe, Windows paths);
#   - the packed tarball unpacked into a fresh project (npm is not needed
#     there), round-tripping a real executable with diff, patch and verify
#     from CommonJS and from an ES module.
# Prints each stage's time.
#
# Needs, besides the build prerequisites: g++-mingw-w64-x86-64-posix,
# binutils-mingw-w64-x86-64, wine and wine64 (.ci/run installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

# The suite without the two files that test the host's tooling rather than
# the addon, as in the platforms stage: package.test.js packs and installs
# with npm, and types.test.js runs TypeScript's native compiler.
mapfile -t suite < <(ls test/js/*.test.js | grep -v -e '/package\.test\.js$' -e '/types\.test\.js$')

source scripts/ci_stages.sh

# One wine prefix for the stage, made by the first run, and the packing's
# files: removed at the end, whatever fails.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export BINDELTA_WINEPREFIX=$scratch/prefix

windows_suite() {
  bash scripts/wine_node.sh -p '`${process.version} ${process.platform}-${process.arch}`'
  # wine reports every CPU of the machine to node.exe, whatever the
  # affinity; four test files at a time keep two cores busy.
  bash scripts/wine_node.sh --test --test-concurrency="${BINDELTA_WINDOWS_TEST_CONCURRENCY:-4}" "${suite[@]}"
}

packed_round_trip() {
  local work=$scratch/pack tarball app
  mkdir "$work"
  BINDELTA_PACK_WITHOUT_PREBUILDS=1 npm pack --silent --pack-destination "$work" >/dev/null
  tarball=$(ls "$work"/*.tgz)
  tar -tzf "$tarball" | grep -x 'package/prebuilds/win32-x64/bindelta.node' >/dev/null
  app=$work/app
  mkdir -p "$app/node_modules/bindelta"
  tar -xzf "$tarball" -C "$app/node_modules/bindelta" --strip-components=1
  echo '{ "name": "app", "version": "1.0.0", "private": true }' >"$app/package.json"
  # Two builds of one program: the stripped prebuild and the build it was
  # made from.
  cp prebuilds/win32-x64/bindelta.node "$app/old.exe"
  cp build-prebuild-win32-x64/Release/bindelta.node "$app/new.exe"
  cat >"$app/round-trip.cjs" <<'EOF'
const assert = require('node:assert/strict');
const fs = require('node:fs');
const bindelta = require('bindelta');
const addon = Object.keys(require.cache).find((file) => file.endsWith('.node'));
assert.equal(addon, require.resolve('bindelta/package.json').replace('package.json', 'prebuilds\\win32-x64\\bindelta.node'));
bindelta.diffSync('old.exe', 'new.exe', 'cjs.patch');
bindelta.patchSync('old.exe', 'cjs-rebuilt.exe', 'cjs.patch');
assert.ok(fs.readFileSync('cjs-rebuilt.exe').equals(fs.readFileSync('new.exe')));
assert.equal(bindelta.verifyPatchSync('old.exe', 'new.exe', 'cjs.patch'), true);
console.log(`CommonJS: ${fs.statSync('new.exe').size} bytes rebuilt from a ${fs.statSync('cjs.patch').size}-byte patch with ${addon}`);
EOF
  cat >"$app/round-trip.mjs" <<'EOF'
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { diff, patch, verifyPatch } from 'bindelta';
await diff('old.exe', 'new.exe', 'esm.patch');
await patch('old.exe', 'esm-rebuilt.exe', 'esm.patch');
assert.ok(fs.readFileSync('esm-rebuilt.exe').equals(fs.readFileSync('new.exe')));
assert.equal(await verifyPatch('old.exe', 'new.exe', 'esm.patch'), true);
console.log(`ES module: ${fs.statSync('new.exe').size} bytes rebuilt from a ${fs.statSync('esm.patch').size}-byte patch`);
EOF
  (cd "$app" && bash "$OLDPWD/scripts/wine_node.sh" round-trip.cjs && bash "$OLDPWD/scripts/wine_node.sh" round-trip.mjs)
}

stage "prebuild win32-x64 (cross-compiled)" node scripts/prebuild.js --arch x64 --platform win32
stage "JavaScript suite, win32 prebuild, under wine" windows_suite
stage "packed tarball unpacked, round trips under wine" packed_round_trip

print_stages "Windows stages"
