// The retry rule of every system call of the files layer.
#pragma once

#include <cerrno>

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

}  // namespace bindelta
