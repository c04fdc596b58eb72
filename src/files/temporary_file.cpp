// What TemporaryFile is on every platform, and the prefix of a temporary
// file's name: the platforms differ only in how a file is removed
// (platform::remove_file) and in how they split the output path.
#include <new>
#include <utility>

#include "files/file_access.h"
#include "files/platform.h"

namespace bindelta {

IoResult<std::string> platform::temporary_prefix(std::string_view directory, std::string_view name) noexcept {
  try {
    std::string prefix(directory);
    prefix.append(kTemporaryMarker).append(name);
    return prefix;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

TemporaryFile TemporaryFile::unnamed(std::string prefix) noexcept {
  TemporaryFile file;
  file.prefix_ = std::move(prefix);
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), prefix_(std::exchange(other.prefix_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    prefix_ = std::exchange(other.prefix_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { remove(); }

void TemporaryFile::remove() noexcept {
  if (!path_.empty()) platform::remove_file(path_);
  mark_published();
}

}  // namespace bindelta
