// libFuzzer entry: the in-memory diff and patch operations of the buffer
// functions, on hostile patches, round trips and cancellations
// (support/fuzz_checks.h, check_memory_operations); traps on any finding.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bindelta::support::trap_on_finding("check_memory_operations",
                                            bindelta::support::check_memory_operations({data, size}));
}
