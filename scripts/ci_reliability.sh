#!/usr/bin/env bash
# The reliability stage of CI: every fuzz target for a bounded time, the
# native tests under ASan+UBSan with LeakSanitizer, and the JavaScript suite
# against an ASan build of the addon. Any sanitizer report, fuzzer finding
# or test failure fails the script. Prints the time of each stage.
#   FUZZ_SECONDS   time per fuzz target (default 30)
#   BINDELTA_ASAN_BUILD_DIR, BINDELTA_FUZZ_BUILD_DIR   build directories
# Needs, besides the build prerequisites: clang-19, libclang-rt-19-dev
# (libFuzzer and the clang sanitizer runtimes) and zstd.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${FUZZ_SECONDS:-30}
asan_dir=${BINDELTA_ASAN_BUILD_DIR:-build-asan}
fuzz_dir=${BINDELTA_FUZZ_BUILD_DIR:-build-fuzz}
export BINDELTA_FUZZ_BUILD_DIR=$fuzz_dir
targets=(fuzz_apply_patch fuzz_patch_file fuzz_round_trip fuzz_memory_operations fuzz_code_transform fuzz_split_patch)

source scripts/ci_stages.sh

build_fuzzers() {
  # Only the fuzz build uses clang; the sanitizer builds below keep the
  # default compiler, whose runtimes the addon links itself.
  local cc=${FUZZ_CC:-$(command -v clang-19 || command -v clang)}
  local cxx=${FUZZ_CXX:-$(command -v clang++-19 || command -v clang++)}
  # The native tests come from the same clang ASan+UBSan build, so they are
  # compiled once with the sanitizers.
  CC=$cc CXX=$cxx cmake -S . -B "$fuzz_dir" -DBINDELTA_FUZZ=ON -DBINDELTA_TESTS=ON -DBINDELTA_SANITIZE=ON \
    -DBINDELTA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$fuzz_dir" --parallel "$(nproc)" --target "${targets[@]}" bindelta_tests >/dev/null
}

run_fuzzer() {
  local target=$1 log="$fuzz_dir/$1.log"
  if ! bash scripts/fuzz.sh "$target" "$fuzz_seconds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target found a problem; the input is in $fuzz_dir/artifacts/" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/$target: /"
}

native_tests_sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$fuzz_dir" --output-on-failure --parallel "$(nproc)"
}

# The addon under the default compiler's ASan, whose runtime node preloads.
# Node itself leaks at exit, so only the leak check is off here. Without
# package.test.js: it builds and installs the package's own prebuilds, not
# this addon, and npm test runs it; under the preloaded runtime its compiles
# took three minutes of a two-core run.
js_suite_sanitized() {
  node scripts/build.js --sanitize --build-dir "$asan_dir" >/dev/null
  local suite
  mapfile -t suite < <(ls test/js/*.test.js | grep -v -e '/package\.test\.js$')
  LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 BINDELTA_ADDON="$PWD/$asan_dir/Release/bindelta.node" \
    node --test --test-concurrency="$(nproc)" "${suite[@]}"
}

stage "build the fuzz targets and native tests (clang, ASan+UBSan)" build_fuzzers
for target in "${targets[@]}"; do
  stage "$target, ${fuzz_seconds} s" run_fuzzer "$target"
done
stage "native tests, ASan+UBSan+LSan" native_tests_sanitized
stage "JavaScript suite, ASan addon (g++)" js_suite_sanitized

print_stages "reliability stages"
