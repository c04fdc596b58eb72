#!/usr/bin/env bash
# Builds the addon and the native tests, then runs both suites.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BINDELTA_BUILD_DIR:-build}
node scripts/build.js --tests --build-dir "$build_dir" -DBINDELTA_WERROR=ON
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
BINDELTA_ADDON=${BINDELTA_ADDON:-$PWD/$build_dir/Release/bindelta.node} node --test test/js/
