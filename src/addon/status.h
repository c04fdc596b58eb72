// The Node-API status numbers the module produces or names, and how a raw
// status is kept. Plain numbers, without node_api.h, so that the native
// tests can check them too.
#pragma once

#include <cstdint>

namespace bindelta {

namespace status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kInvalidArg = 1;
inline constexpr std::int32_t kStringExpected = 3;
inline constexpr std::int32_t kGenericFailure = 9;
inline constexpr std::int32_t kPendingException = 10;
inline constexpr std::int32_t kCancelled = 11;
inline constexpr std::int32_t kUnknown = 1024;
}  // namespace status

// A raw Node-API status as it is kept: 1..22 unchanged, any other non-zero
// value 1024.
[[nodiscard]] constexpr std::int32_t map_status(std::int32_t raw) noexcept {
  return (raw >= 1 && raw <= 22) ? raw : status::kUnknown;
}

}  // namespace bindelta
