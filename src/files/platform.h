// What each platform's part of src/files (posix/, win32/) gives the shared
// code of the folder, and the little shared code the parts build on. Not
// for use outside src/files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/file_access.h"
#include "files/input_file.h"

namespace bindelta::platform {

// What the system reports of an open input now (fstat(2)).
[[nodiscard]] IoResult<InputIdentity> identity_of(const FileDescriptor& descriptor) noexcept;
// Advice that [begin, begin + length) of the file need not stay cached.
void let_go_of_cache(const FileDescriptor& descriptor, std::uint64_t begin, std::uint64_t length) noexcept;
// Back to the file's first byte.
[[nodiscard]] IoStatus rewind(const FileDescriptor& descriptor) noexcept;
// The bytes from the file position to the end, as far as the system tells
// (0 when it cannot).
[[nodiscard]] std::size_t bytes_after_position(const FileDescriptor& descriptor) noexcept;
// A new file for spool_to_memory, open for reading and writing: a file of
// memory alone (memfd) where the system has one; on Windows, which has
// none, a temporary file that the system keeps in memory while it can and
// deletes when it is closed.
[[nodiscard]] IoResult<FileDescriptor> create_spool() noexcept;
// The smallest of what bounds the memory of this process: the machine's,
// the address space's and those of the groups or jobs it runs in.
[[nodiscard]] std::size_t smallest_memory_bound() noexcept;
// Removes a temporary file; a failure leaves it (nothing else can be done).
void remove_file(const std::string& path) noexcept;

// What begins the name of every temporary file, after the directory.
inline constexpr std::string_view kTemporaryMarker = ".bsdiff_";
// `directory`, kTemporaryMarker and `name`: the prefix of a temporary
// file's name (temporary_path_for), from the output path's parts as the
// platform splits it and cuts its name.
[[nodiscard]] IoResult<std::string> temporary_prefix(std::string_view directory, std::string_view name) noexcept;

}  // namespace bindelta::platform
