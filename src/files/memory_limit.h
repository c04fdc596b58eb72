// The parts memory_limit() (files/buffers.h) is made of, apart so that a
// test can hand in cgroup files of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bindelta {

// The smallest memory limit that the cgroups of a process set, given its
// /proc/self/cgroup text and the directory the hierarchies are mounted
// under (/sys/fs/cgroup): for the v2 line ("0::/path"), memory.max in
// root and root/unified; for a v1 line naming the memory controller,
// memory.limit_in_bytes in root/memory. The process's own cgroup and each
// ancestor is read, since any of them may hold the limit and a container
// may see its own cgroup as the root. nullopt when none sets a limit.
[[nodiscard]] std::optional<std::uint64_t> cgroup_memory_limit(std::string_view self_cgroup,
                                                               std::string_view cgroup_root) noexcept;

}  // namespace bindelta
