// The failure every operation returns to the module interface. Its texts
// are in texts.h; the Node-API status it is reported with is the addon's.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors.h"

namespace bindelta {

// The failure every operation returns to the module interface: the Error's
// message; its kind, which names its stable reason and tells a cancelled
// operation from a failed one; for a failed system call its errno, name and
// path as the IoError had them.
struct CallError {
  CallError() = default;
  explicit CallError(std::string reason) noexcept : reason(std::move(reason)) {}

  [[nodiscard]] bool cancelled() const noexcept { return kind == IoErrorKind::cancelled; }

  std::string reason;
  IoErrorKind kind = IoErrorKind::other;
  int os_error = 0;
  std::string_view syscall;
  std::string path;
};

template <class T>
using CallResult = std::expected<T, CallError>;
using CallStatus = std::expected<void, CallError>;

[[nodiscard]] CallError generic_failure(std::string_view reason) noexcept;
// The IoError's text, kind and system call details.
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
