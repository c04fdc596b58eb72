// libFuzzer entry: the applier over an arbitrary old buffer and control
// stream
// (support/fuzz_checks.h, check_apply_patch); traps on any finding.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bindelta::support::trap_on_finding("check_apply_patch", bindelta::support::check_apply_patch({data, size}));
}
