// libFuzzer entry: old and new bytes through every diff path and back
// through the applier (checks.h, check_round_trip); traps on any mismatch.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = bindelta::fuzz::check_round_trip({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "check_round_trip: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
