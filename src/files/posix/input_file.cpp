/*
 * Works on descriptors that are already open: takes a snapshot of a file's size, modification
 * time, permissions and kind, hints the kernel to drop cached pages, and moves the position back
 * to the start. Failures of fstat and lseek come back as errors, while the result of the cache
 * hint is dropped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/platform.h"

namespace bindelta {

IoResult<InputIdentity> platform::identity_of(const FileDescriptor& descriptor) noexcept {
  struct stat info{};
  if (::fstat(descriptor.get(), &info) != 0) return std::unexpected(system_error(errno, "fstat"));
  // Only the nine rwx bits are kept: a mode of 0104755 yields 0755.
  return InputIdentity{static_cast<std::uint64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec),
                       static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                       static_cast<std::uint32_t>(info.st_mode & 0777),
                       S_ISREG(info.st_mode),
                       S_ISDIR(info.st_mode)};
}

void platform::let_go_of_cache(const FileDescriptor& descriptor, std::uint64_t begin, std::uint64_t length) noexcept {
  (void)::posix_fadvise(descriptor.get(), static_cast<off_t>(begin), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

IoStatus platform::rewind(const FileDescriptor& descriptor) noexcept {
  if (::lseek(descriptor.get(), 0, SEEK_SET) < 0) return std::unexpected(system_error(errno, "lseek"));
  return {};
}

}  // namespace bindelta
