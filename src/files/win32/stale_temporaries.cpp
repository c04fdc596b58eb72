// Windows' sweep of the temporary files that ended processes left. A
// temporary file is named from the start and its writer holds it open
// with write access until it is renamed or removed; the system closes the
// handle of a process that ends, however it ends. So a file that can be
// opened without sharing writes has no writer: that share-mode check is
// the lock, and the name needs no mark of its process.
#include "files/stale_temporaries.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "files/win32/wide_path.h"

namespace bindelta {
namespace {

constexpr std::size_t kHexDigits = 16;

bool is_lower_hex(wchar_t c) noexcept { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

// `marker` (ASCII), anything, "." and 16 hex digits.
bool has_temporary_shape(std::wstring_view name, std::string_view marker) noexcept {
  if (name.size() < marker.size() + 1 + kHexDigits) return false;
  if (!std::equal(marker.begin(), marker.end(), name.begin(),
                  [](char m, wchar_t c) { return static_cast<wchar_t>(m) == c; })) {
    return false;
  }
  const std::wstring_view tail = name.substr(name.size() - kHexDigits - 1);
  return tail[0] == L'.' && std::all_of(tail.begin() + 1, tail.end(), is_lower_hex);
}

// Deletes the regular file at `path` unless a handle with write access is
// open on it: the open below shares reads and deletion but not writes, so
// it fails while the file's writer holds it. A read-only one (a temporary
// of an output without write permission) loses the attribute first.
void remove_if_unheld(const std::wstring& path) noexcept {
  const HANDLE file =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      (void)SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    (void)SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(file);
}

}  // namespace

void remove_stale_temporaries(std::string_view directory, std::string_view marker) noexcept {
  std::string pattern;
  try {
    pattern.append(directory).append(marker).append("*");
  } catch (const std::bad_alloc&) {
    return;
  }
  auto wide_pattern = wide_path(pattern);
  if (!wide_pattern) return;
  // The directory as the pattern spells it: all but the marker and "*",
  // which are ASCII.
  const std::wstring_view wide_directory =
      std::wstring_view(*wide_pattern).substr(0, wide_pattern->size() - marker.size() - 1);
  WIN32_FIND_DATAW found;
  const HANDLE search =
      FindFirstFileExW(wide_pattern->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    if (!has_temporary_shape(found.cFileName, marker)) continue;
    try {
      remove_if_unheld(std::wstring(wide_directory).append(found.cFileName));
    } catch (const std::bad_alloc&) {
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace bindelta
