// libFuzzer entry: old and new bytes through every diff path and back
// through the applier
// (support/fuzz_checks.h, check_round_trip); traps on any finding.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bindelta::support::trap_on_finding("check_round_trip", bindelta::support::check_round_trip({data, size}));
}
