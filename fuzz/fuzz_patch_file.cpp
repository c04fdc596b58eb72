// libFuzzer entry: the patch stream reader and the applier over arbitrary
// patch file bytes, raw and wrapped in valid frames
// (support/fuzz_checks.h, check_patch_file); traps on any finding.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return bindelta::support::trap_on_finding("check_patch_file", bindelta::support::check_patch_file({data, size}));
}
