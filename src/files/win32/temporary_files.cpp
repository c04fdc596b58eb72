// The parts of file_access.h that Windows does its own way: path
// components split at either separator after a drive, and temporary files
// that are named from the start (Windows has no unnamed ones) with an
// unpredictable part from BCryptGenRandom, and swept when their writer
// ended (stale_temporaries.cpp).
#include "files/file_access.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <utility>

#include "files/platform.h"
#include "files/stale_temporaries.h"
#include "files/win32/handles.h"

namespace bindelta {
namespace {

struct PathParts {
  std::string_view directory;  // empty: the current directory
  std::string_view file_name;
};

bool is_separator(char c) noexcept { return platform::kPathSeparators.find(c) != std::string_view::npos; }

// Splits at the separators, dropping empty and "." components except a
// leading ".". No file name for "", "/", ".", or a path whose last
// component is "..".
std::optional<PathParts> split_output_path(std::string_view path) noexcept {
  const std::size_t root = platform::root_prefix_length(path);
  std::string_view last;
  std::size_t kept = 0;
  for (std::size_t start = root; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && (component != "." || start == root)) {
      last = component;
      ++kept;
    }
    start = end + 1;
  }
  if (kept == 0 || last == ".." || (last == "." && kept == 1)) return std::nullopt;
  // The directory is the original text up to the last component; it names
  // the same directory as the output path's own prefix does.
  const std::size_t name_start = static_cast<std::size_t>(last.data() - path.data());
  return PathParts{path.substr(0, name_start), last};
}

// The directory part of `path`, up to its last separator or its root.
std::string_view directory_of(std::string_view path) noexcept {
  const std::size_t root = platform::root_prefix_length(path);
  const std::size_t last = path.find_last_of(platform::kPathSeparators);
  return path.substr(0, last == std::string_view::npos || last < root ? root : last + 1);
}

// "." and 16 hexadecimal digits, appended by create_output_file.
constexpr std::size_t kUniqueLength = 17;
constexpr std::size_t kMaxNameInTemporary = platform::kNameMax - platform::kTemporaryMarker.size() - kUniqueLength;

// The first `limit` bytes of a name, less the start of a UTF-8 character
// they would cut (a name that must be UTF-16 on Windows cannot hold half a
// character).
std::string_view name_within(std::string_view name, std::size_t limit) noexcept {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

NativeHandle FileDescriptor::release() noexcept { return std::exchange(fd_, kNoHandle); }

void FileDescriptor::reset() noexcept {
  if (is_open()) platform::close_handle(std::exchange(fd_, kNoHandle));
}

IoResult<std::string> temporary_path_for(std::string_view output_path) noexcept {
  const auto parts = split_output_path(output_path);
  if (!parts) return std::unexpected(other_error(texts::kInvalidFilePath));
  // An output whose name is near NAME_MAX must still get a temporary file.
  return platform::temporary_prefix(parts->directory, name_within(parts->file_name, kMaxNameInTemporary));
}

// Windows has no file without a name: an unnamed temporary file is never
// made here.
void allow_unnamed_temporary_files(bool) noexcept {}

IoResult<OutputFile> create_output_file(std::string_view temporary_prefix, std::uint32_t mode) noexcept {
  remove_stale_temporaries(directory_of(temporary_prefix), platform::kTemporaryMarker);
  for (;;) {
    char unique[kUniqueLength + 1];
    std::snprintf(unique, sizeof unique, ".%016llx", static_cast<unsigned long long>(platform::next_unique_part()));
    std::string path;
    try {
      path.reserve(temporary_prefix.size() + kUniqueLength);
      path.append(temporary_prefix).append(unique);
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory_error());
    }
    auto descriptor = platform::create_new_file(path, mode);
    if (descriptor) return OutputFile{TemporaryFile(std::move(path)), std::move(*descriptor)};
    if (descriptor.error().os_error != EEXIST) return std::unexpected(descriptor.error());
  }
}

}  // namespace bindelta
