// libFuzzer entry: the patch stream reader and the applier over arbitrary
// patch file bytes, raw and wrapped in valid frames (checks.h,
// check_patch_file); traps on any mismatch.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = bindelta::fuzz::check_patch_file({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "check_patch_file: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
