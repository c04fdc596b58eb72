#include <cstdio>
#include <cstring>

#include "base/errors.h"

namespace bindelta {
namespace {

// glibc offers the GNU strerror_r to C++; both forms are accepted so the
// text is the same whichever one the headers declare.
[[maybe_unused]] const char* pick_text(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* pick_text(const char* result, const char*) { return result; }

}  // namespace

IoError system_error(int error_number) noexcept { return system_error(error_number, {}, {}); }

IoError system_error(int error_number, std::string_view syscall, std::string_view path) noexcept {
  char buffer[256] = {};
  const char* description = pick_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
  if (description == nullptr) description = "Unknown error";
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, " (os error %d)", error_number);
  IoError error{IoErrorKind::system, joined_text(description, suffix), error_number};
  error.syscall = syscall;
  error.path = joined_text(path, {});
  return error;
}

int node_errno(int os_error) noexcept { return -os_error; }

}  // namespace bindelta
