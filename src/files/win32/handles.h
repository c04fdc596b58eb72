// What the Win32 part of src/files shares among its files: opening a path
// as a HANDLE, and what a handle's file is.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "files/file_access.h"

namespace bindelta {

[[nodiscard]] inline HANDLE handle_of(const FileDescriptor& descriptor) noexcept {
  return reinterpret_cast<HANDLE>(descriptor.get());
}

// Readers, writers and a rename or delete of the path may all go on while
// the file is open, as on POSIX systems.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW of the UTF-8 `path`, failing as the call `syscall` on it.
// Directories open too (backup semantics), so that a caller learns what
// the path is rather than being refused.
[[nodiscard]] IoResult<FileDescriptor> open_handle(std::string_view path, DWORD access, DWORD disposition,
                                                   std::string_view syscall, DWORD share = kShareAll,
                                                   DWORD flags = FILE_ATTRIBUTE_NORMAL) noexcept;

struct HandleFacts {
  bool disk = false;  // a file or directory of a file system, not a device or pipe
  bool directory = false;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  FILETIME last_write{};
};

// What the open handle's file is now; a device or pipe has no more than
// `disk` false.
[[nodiscard]] IoResult<HandleFacts> facts_of(HANDLE handle) noexcept;

// The pieces of file_access.cpp that temporary_files.cpp builds on.
namespace platform {

// The characters that end a path component.
inline constexpr std::string_view kPathSeparators = "/\\";
// The longest file name, in bytes: NTFS's 255 UTF-16 units bound a name
// less tightly than this for any UTF-8 of as many bytes.
inline constexpr std::size_t kNameMax = 255;

// The part of `path` that names where it starts and is no component: a
// drive ("C:").
[[nodiscard]] std::size_t root_prefix_length(std::string_view path) noexcept;

void close_handle(NativeHandle handle) noexcept;
// A random 64-bit value for a temporary name, unpredictable where the
// system offers randomness.
[[nodiscard]] std::uint64_t next_unique_part() noexcept;
// Creates a new file at `path` for writing, failing with EEXIST when the
// name is taken (never following or reusing it); `mode` as create_output_file
// takes it.
[[nodiscard]] IoResult<FileDescriptor> create_new_file(const std::string& path, std::uint32_t mode) noexcept;

}  // namespace platform

}  // namespace bindelta
