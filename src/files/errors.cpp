#include "files/errors.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace bindelta {
namespace {

// glibc offers the GNU strerror_r to C++; both forms are accepted so the
// text is the same whichever one the headers declare.
[[maybe_unused]] const char* pick_text(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pick_text(const char* result, const char*) { return result; }

// Building a short text can only fail on exhausted memory; the error then
// keeps its kind with an empty text rather than throwing.
IoError build(IoErrorKind kind, std::string_view first, std::string_view second = {},
              int os_error = 0) noexcept {
  IoError error{kind, {}, os_error};
  try {
    error.text.reserve(first.size() + second.size());
    error.text.append(first).append(second);
  } catch (const std::bad_alloc&) {
    error.text.clear();
  }
  return error;
}

}  // namespace

IoError system_error(int error_number) noexcept {
  char buffer[256] = {};
  const char* description = pick_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
  if (description == nullptr) description = "Unknown error";
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, " (os error %d)", error_number);
  return build(IoErrorKind::system, description, suffix, error_number);
}

IoError make_io_error(IoErrorKind kind, std::string_view text) noexcept { return build(kind, text); }

CallError generic_failure(std::string_view reason) noexcept {
  return CallError{status::kGenericFailure, build(IoErrorKind::other, reason).text};
}

CallError generic_failure(const IoError& error) noexcept { return generic_failure(error.text); }

CallError generic_failure(std::string_view prefix, std::string_view path) noexcept {
  return CallError{status::kGenericFailure, build(IoErrorKind::other, prefix, path).text};
}

}  // namespace bindelta
