/*
 * Builds the CallError an operation returns; both overloads given an IoError go through one helper
 * that copies its kind and system call details.
 */
#include "operations/call_error.h"

#include <utility>

namespace bindelta {
namespace {

CallError with_cause(CallError error, IoError cause) noexcept {
  error.os_error = cause.os_error;
  error.syscall = cause.syscall;
  error.path = std::move(cause.path);
  error.kind = cause.kind;
  return error;
}

}  // namespace

CallError generic_failure(std::string_view prefix, std::string_view path) noexcept {
  return CallError{joined_text(prefix, path)};
}

CallError generic_failure(std::string_view reason) noexcept { return generic_failure(reason, {}); }

CallError generic_failure(IoError error) noexcept {
  // Moved out first, since the next line gives up the whole error and with_cause never reads its
  // text.
  std::string text = std::move(error.text);
  return with_cause(CallError{std::move(text)}, std::move(error));
}

// The cause's own text is dropped: the message is prefix and path alone.
CallError generic_failure(std::string_view prefix, std::string_view path, IoError cause) noexcept {
  return with_cause(generic_failure(prefix, path), std::move(cause));
}

IoError reported_against(IoError error, std::string_view output_path) noexcept {
  // An error that names no system call keeps its path.
  if (!error.syscall.empty()) error.path = joined_text(output_path, {});
  return error;
}

}  // namespace bindelta
