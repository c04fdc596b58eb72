// libFuzzer entry: the applier over an arbitrary old buffer and control
// stream (checks.h, check_apply_patch); traps on any mismatch.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = bindelta::fuzz::check_apply_patch({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "check_apply_patch: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
