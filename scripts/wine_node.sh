#!/usr/bin/env bash
# Runs the Windows x64 Node.js (node.exe from the npm registry, through
# scripts/node_binary.js) under wine, as CI tests the win32 prebuild:
#
#   bash scripts/wine_node.sh [NODE_ARGUMENTS...]
#
# The wine prefix is $BINDELTA_WINEPREFIX when set (made there once and
# kept, for repeated runs), otherwise a new one that is removed at the end.
# It reports Windows 10: on the Windows 7 of a new prefix, node.exe refuses
# to start. node.exe cannot write to a pipe under wine, so its output goes
# to files that are printed when it ends; pipes between wine processes
# (node --test workers, spawn) work. One wineserver serves the whole run
# and is stopped at the end. $BINDELTA_NODE_EXE names another node.exe.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
node_version=${BINDELTA_WINDOWS_NODE_VERSION:-$(node -p "require('$repo/scripts/prebuild').EMULATED_NODE_VERSION")}
node_exe=${BINDELTA_NODE_EXE:-$(node "$repo/scripts/node_binary.js" win-x64 "$node_version")}

if ! command -v wine >/dev/null; then
  echo "bindelta: wine is needed to run node.exe (apt-get install -y wine wine64)" >&2
  exit 1
fi

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
# Without a UTF-8 locale wine cannot make non-ASCII file names.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

if [ -n "${BINDELTA_WINEPREFIX:-}" ]; then
  export WINEPREFIX=$BINDELTA_WINEPREFIX
  mkdir -p "$WINEPREFIX"
  keep_prefix=1
else
  WINEPREFIX=$(mktemp -d)
  export WINEPREFIX
  keep_prefix=0
fi
output=$(mktemp -d)

finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ "$keep_prefix" = 1 ] || rm -rf "$WINEPREFIX"
  rm -rf "$output"
}
trap finish EXIT

wineserver -p
if [ ! -e "$WINEPREFIX/.bindelta-win10" ]; then
  wine winecfg /v win10 >/dev/null 2>&1
  touch "$WINEPREFIX/.bindelta-win10"
fi

status=0
wine "$node_exe" "$@" >"$output/stdout" 2>"$output/stderr" </dev/null || status=$?
cat "$output/stdout"
cat "$output/stderr" >&2
exit "$status"
