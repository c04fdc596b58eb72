// The failure every operation returns to the module interface, and the
// texts of the operations themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors.h"

namespace bindelta {

namespace texts {
inline constexpr std::string_view kOldFileNotFound = "Old file not found: ";
inline constexpr std::string_view kNewFileNotFound = "New file not found: ";
inline constexpr std::string_view kPatchFileNotFound = "Patch file not found: ";
inline constexpr std::string_view kFileNotFound = "File not found: ";
inline constexpr std::string_view kPathIsNotAFile = "Path is not a file: ";
inline constexpr std::string_view kOldFileChanged = "Old file changed while it was being read: ";
inline constexpr std::string_view kNewFileChanged = "New file changed while it was being read: ";
inline constexpr std::string_view kPatchFileChanged = "Patch file changed while it was being read: ";
}  // namespace texts

// Node-API status numbers that the module itself produces or names.
namespace status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kStringExpected = 3;
inline constexpr std::int32_t kGenericFailure = 9;
inline constexpr std::int32_t kPendingException = 10;
inline constexpr std::int32_t kCancelled = 11;
inline constexpr std::int32_t kUnknown = 1024;
}  // namespace status

// The failure every operation returns to the module interface: a Node-API
// status number (0..22, or 1024 for any other) and the Error's message; for
// a failed system call its errno, name and path as the IoError had them; and
// whether the operation was cancelled rather than failed.
struct CallError {
  CallError() = default;
  CallError(std::int32_t status, std::string reason) noexcept : status(status), reason(std::move(reason)) {}

  std::int32_t status = status::kGenericFailure;
  std::string reason;
  int os_error = 0;
  std::string_view syscall;
  std::string path;
  bool cancelled = false;
};

template <class T>
using CallResult = std::expected<T, CallError>;
using CallStatus = std::expected<void, CallError>;

// Maps a raw Node-API status as it is stored: 1..22 unchanged, any other
// non-zero value 1024.
[[nodiscard]] constexpr std::int32_t map_status(std::int32_t raw) noexcept {
  return (raw >= 1 && raw <= 22) ? raw : status::kUnknown;
}

[[nodiscard]] CallError generic_failure(std::string_view reason) noexcept;
// The IoError's text, system call details and cancellation.
[[nodiscard]] CallError generic_failure(IoError error) noexcept;
// A step's outcome as an operation's: a failure becomes a GenericFailure
// with the step's text.
template <class T>
[[nodiscard]] CallResult<T> as_call_result(IoResult<T> outcome) noexcept {
  if (!outcome) return std::unexpected(generic_failure(std::move(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}
[[nodiscard]] inline CallStatus as_call_status(IoStatus outcome) noexcept { return as_call_result(std::move(outcome)); }
// "prefix" + path, for the few failures that name the path they concern;
// `cause`, when given, lends its system call details.
[[nodiscard]] CallError generic_failure(std::string_view prefix, std::string_view path) noexcept;
[[nodiscard]] CallError generic_failure(std::string_view prefix, std::string_view path, IoError cause) noexcept;
// The failure of a system call on an output's temporary file, reported
// against the output path the caller gave: the temporary's own name means
// nothing to it, and the file is gone when the error arrives.
[[nodiscard]] IoError reported_against(IoError error, std::string_view output_path) noexcept;

}  // namespace bindelta
