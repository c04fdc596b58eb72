#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan+UBSan in build-fuzz and runs one of
# them for a bounded time on its seed corpus:
#   scripts/fuzz.sh <target> [seconds] [more libFuzzer flags]
# e.g. npm run fuzz -- fuzz_apply_patch 60. New inputs go to
# build-fuzz/corpus/<target>, crash inputs to build-fuzz/artifacts/; a crash
# input worth keeping is copied to fuzz/regressions/<target>/ and replayed
# by the native tests from then on. The exit status is non-zero on any
# report.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/fuzz.sh <fuzz_apply_patch|fuzz_patch_file|fuzz_round_trip|fuzz_memory_operations|fuzz_code_transform|fuzz_split_patch> [seconds] [flags]"
target=${1:?$usage}
target=fuzz_${target#fuzz_}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
[ -f "fuzz/$target.cpp" ] || { echo "$usage" >&2; exit 2; }

build_dir=${BINDELTA_FUZZ_BUILD_DIR:-build-fuzz}
# std::expected with libstdc++ needs clang 19 or later.
export CC=${CC:-$(command -v clang-19 || command -v clang)}
export CXX=${CXX:-$(command -v clang++-19 || command -v clang++)}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DBINDELTA_FUZZ=ON -DBINDELTA_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target "$target" >/dev/null

work="$build_dir/corpus/$target"
mkdir -p "$work" "$build_dir/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$build_dir/$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$build_dir/artifacts/$target-" "$@" "$work" "fuzz/corpus/$target"
