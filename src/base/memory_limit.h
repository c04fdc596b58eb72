// The bound every buffer of the module is held below, answered by the
// platform layer (files/memory_limit.cpp on Linux).
#pragma once

#include <cstddef>

namespace bindelta {

// The most memory one buffer may hold: the smallest of the machine's
// physical memory, the memory limit of the process's cgroup and its
// RLIMIT_AS and RLIMIT_DATA. Linux often grants larger requests and kills
// the process later, when the pages are touched, so asking for more than
// this fails up front.
[[nodiscard]] std::size_t memory_limit() noexcept;

}  // namespace bindelta
