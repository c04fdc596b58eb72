// libFuzzer entry: arbitrary bytes as a whole file through the header
// reader and the x86-64 code transform and back
// (support/fuzz_checks.h, check_code_transform); traps on any finding.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bindelta::support::trap_on_finding("check_code_transform",
                                            bindelta::support::check_code_transform({data, size}));
}
