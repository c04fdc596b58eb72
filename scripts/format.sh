#!/usr/bin/env bash
# Formats the project's own C and C++ sources in place with the pinned
# clang-format and the repo's .clang-format; vendored code is left as it came.
#   --check   change nothing: show where each file differs (the first few
#             places) and fail if any does
set -euo pipefail
cd "$(dirname "$0")/.."

# Pinned by major version: another clang-format lays out the same code differently.
clang_format=clang-format-19
if ! command -v "$clang_format" >/dev/null; then
  echo "$clang_format is not installed (Debian: apt-get install $clang_format)" >&2
  exit 1
fi

mode=(-i)
if [ "${1:-}" = --check ]; then
  mode=(--dry-run --Werror --ferror-limit=3)
elif [ $# -gt 0 ]; then
  echo "usage: scripts/format.sh [--check]" >&2
  exit 2
fi

git ls-files -z -- {src,test,fuzz,bench}/'*'.{c,cc,cpp,h,hpp} |
  xargs -0 --no-run-if-empty "$clang_format" --style=file "${mode[@]}"
