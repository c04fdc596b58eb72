// Win32 failures as the files layer reports them: the errno that Node's
// libuv gives the Win32 code, and the text Linux gives that errno, so that
// a failure reads the same on both systems where the operation is the
// same; a code with no such errno keeps the Windows system message.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace bindelta {

// The errno (of <cerrno>) that libuv maps the Win32 error `code` to; 0 for
// a code it maps to no errno.
[[nodiscard]] int errno_of_windows_error(unsigned long code) noexcept;

// The failure of the Win32 call `syscall` with error `code`, concerning
// `path` (empty when it took none).
[[nodiscard]] IoError windows_error(unsigned long code, std::string_view syscall, std::string_view path = {}) noexcept;
// The same with GetLastError().
[[nodiscard]] IoError last_windows_error(std::string_view syscall, std::string_view path = {}) noexcept;

}  // namespace bindelta
