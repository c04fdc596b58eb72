#!/usr/bin/env bash
# The style stage of CI: the C and C++ sources laid out as the pinned
# clang-format lays them out, and the JavaScript free of lint findings.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== clang-format"
if ! bash scripts/format.sh --check; then
  echo "some sources differ from clang-format's layout: bash scripts/format.sh rewrites them" >&2
  exit 1
fi
echo "== eslint"
npm run --silent lint
echo "style: ok"
