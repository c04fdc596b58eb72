/*
 * Reports the CPU time the calling thread has used, or zero when the clock cannot be read.
 */
#include "base/thread_cpu_time.h"

#include <time.h>

namespace bindelta {

std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return {};
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace bindelta
