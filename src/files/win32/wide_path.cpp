/*
 * Converts paths between UTF-8 and the UTF-16 that wide Win32 calls take. In both directions one
 * call measures the result and a second fills a string of that size. wide_path then leaves a short
 * or already prefixed path as given, even a relative one, and passes a longer one through
 * long_form. The functions that allocate run inside a try block, because both entry points are
 * noexcept.
 */
#include "files/win32/wide_path.h"

#include <windows.h>

#include <new>

#include "files/win32/windows_error.h"

namespace bindelta {
namespace {

// Below this length a path works in every call without the "\\?\" form
// (MAX_PATH less room for a file name in a directory).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;
// The longest path of the "\\?\" form, in UTF-16 units.
constexpr std::size_t kLongPathLimit = 32767;

bool has_device_prefix(std::wstring_view path) noexcept {
  return path.starts_with(LR"(\\?\)") || path.starts_with(LR"(\\.\)");
}

// The "\\?\" form of a long path: made absolute first, since it takes no
// relative part, "." or "..", and no "/" (GetFullPathNameW rewrites them).
IoResult<std::wstring> long_form(const std::wstring& path) {
  // With no buffer the call returns the size including the terminating zero; the second call
  // returns the length without it, hence the resize below.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::unexpected(last_windows_error("GetFullPathNameW"));
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  // A length that is not below the buffer size means nothing was written, as when the current
  // directory grew between the calls.
  if (length == 0 || length >= needed) return std::unexpected(last_windows_error("GetFullPathNameW"));
  full.resize(length);
  // A network path trades its two leading backslashes for the UNC prefix: \\server\share\f becomes
  // \\?\UNC\server\share\f.
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace

IoResult<std::wstring> wide_path(std::string_view path, std::string_view syscall) noexcept {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(make_io_error(IoErrorKind::invalid_input, texts::kNulInPath));
  }
  try {
    std::wstring wide;
    // MultiByteToWideChar treats a zero length as an error, so an empty path returns before it.
    if (path.empty()) return wide;
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) return std::unexpected(last_windows_error(syscall, path));
    if (static_cast<std::size_t>(length) > kLongPathLimit) {
      return std::unexpected(windows_error(ERROR_FILENAME_EXCED_RANGE, syscall, path));
    }
    wide.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), length);
    // The limit is 248 units: 247 pass unchanged, 248 go to long_form.
    if (wide.size() < kPlainPathLimit || has_device_prefix(wide)) return wide;
    auto long_path = long_form(wide);
    // long_form sees only UTF-16, so the caller's own text is put into its error here.
    if (!long_path) long_path.error().path = joined_text(path, {});
    return long_path;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

IoResult<std::string> narrow_path(std::wstring_view path) noexcept {
  try {
    std::string narrow;
    if (path.empty()) return narrow;
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::unexpected(last_windows_error("WideCharToMultiByte"));
    narrow.resize(static_cast<std::size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), narrow.data(), length, nullptr,
                        nullptr);
    return narrow;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

}  // namespace bindelta
