// The bound every buffer of the module is held below, and what the process
// may still take, answered by the platform layer (files/memory_limit.cpp on
// Linux).
#pragma once

#include <cstddef>

namespace bindelta {

// The most memory one buffer may hold: the smallest of the machine's
// physical memory, the memory limit of the process's cgroup and its
// RLIMIT_AS and RLIMIT_DATA. Linux often grants larger requests and kills
// the process later, when the pages are touched, so asking for more than
// this fails up front.
[[nodiscard]] std::size_t memory_limit() noexcept;

// The memory the process holds now (its resident set); 0 where the
// platform does not tell.
[[nodiscard]] std::size_t memory_in_use() noexcept;

// What the process may still take: memory_limit() less memory_in_use().
// Memory granted but not yet touched is not in use, so an operation asks
// once for everything it is about to allocate, before it allocates any.
[[nodiscard]] inline std::size_t memory_available() noexcept {
  const std::size_t limit = memory_limit();
  const std::size_t in_use = memory_in_use();
  return in_use < limit ? limit - in_use : 0;
}

// For tests: memory_limit() is at most `bound` from now on; 0 lifts that.
void limit_memory_for_testing(std::size_t bound) noexcept;

}  // namespace bindelta
