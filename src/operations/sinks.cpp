/*
 * Words the error for a result over a memory limit; 48 chars hold even a 20-digit limit with its
 * unit.
 */
#include "operations/sinks.h"

#include <cinttypes>
#include <cstdio>

namespace bindelta {

IoError result_too_large(std::uint64_t limit) noexcept {
  char bytes[48];
  std::snprintf(bytes, sizeof bytes, "%" PRIu64 " bytes", limit);
  return other_error(joined_text(texts::kResultTooLarge, bytes));
}

}  // namespace bindelta
