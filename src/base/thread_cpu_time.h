// The processor time of the calling thread, answered by the platform layer
// (files/thread_cpu_time.cpp on Linux).
#pragma once

#include <chrono>

namespace bindelta {

// The processor time the calling thread has had so far; zero when the
// system cannot tell. Set against the time passed, it tells how much of it
// the thread had a processor.
[[nodiscard]] std::chrono::nanoseconds thread_cpu_time() noexcept;

}  // namespace bindelta
