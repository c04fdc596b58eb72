// What Linux control groups say about the limits of the process, read by
// memory_limit() (files/memory_limit.cpp) and usable_cpu_count()
// (files/cpu_count.cpp); apart so that a test can hand in texts and cgroup
// files of its own.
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

// Whole CPUs granted by a quota of `quota` in every `period` (rounded up,
// at least 1); none for an unlimited (negative) quota or a bad period.
[[nodiscard]] std::optional<unsigned> cpus_of_quota(long long quota, long long period) noexcept;
// The CPUs of a cgroup v2 cpu.max ("max 100000", "150000 100000").
[[nodiscard]] std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) noexcept;

// The cgroup of the process in /proc/self/cgroup: with an empty
// `controller`, the unified (v2) hierarchy's line "0::PATH"; otherwise the v1
// line whose controller list names `controller` ("4:cpu,cpuacct:PATH").
[[nodiscard]] std::optional<std::string_view> cgroup_of(std::string_view proc_self_cgroup,
                                                        std::string_view controller) noexcept;

}  // namespace bindelta
