// The retry rule of every system call of the files layer, and the read of a
// short file of /proc or /sys.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>

namespace bindelta {

// Calls `call` until it succeeds (a result >= 0) or fails with an errno
// other than EINTR, and returns that result; errno is left as the last
// call set it.
template <class Call>
[[nodiscard]] auto retry_on_eintr(Call call) noexcept {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The first bytes of a short file such as memory.max or /proc/PID/stat, read
// with one read(2) into `buffer` and without any buffer of the module
// (ByteBuffer asks memory_limit(), which may be being worked out); empty
// when it cannot be read. errno tells why open(2) failed.
[[nodiscard]] inline std::string_view read_short_file(const char* path, std::span<char> buffer) noexcept {
  const int fd = retry_on_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return {};
  const ssize_t count = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  ::close(fd);
  return count > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(count)) : std::string_view();
}

}  // namespace bindelta
