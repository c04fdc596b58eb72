// Paths for the wide-character Win32 calls: the UTF-8 a caller gave,
// as UTF-16, and long ones in the "\\?\" form, which has no MAX_PATH limit.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace bindelta {

// Fails like CPath::from for a zero byte, with "out of memory", or as the
// call `syscall` would: for bytes that are not UTF-8, or a path longer than
// any Windows takes (ENAMETOOLONG).
[[nodiscard]] IoResult<std::wstring> wide_path(std::string_view path, std::string_view syscall = "open") noexcept;

// UTF-16 back to UTF-8 (names the system reports).
[[nodiscard]] IoResult<std::string> narrow_path(std::wstring_view path) noexcept;

}  // namespace bindelta
