// libFuzzer entry: the reader of the second patch format over arbitrary
// bytes, and over patches made from arbitrary control streams with every
// codec and block size, whole and with a byte changed
// (support/fuzz_checks.h, check_split_patch); traps on any finding.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bindelta::support::trap_on_finding("check_split_patch", bindelta::support::check_split_patch({data, size}));
}
