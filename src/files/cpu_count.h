// How many processors this process may keep busy: the CPUs its affinity
// mask allows, less when its control group grants less CPU time.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace bindelta {

// min(CPUs in the affinity mask, the CPU time of the process's control
// group and its ancestors, rounded up to whole CPUs); at least 1. Reads
// /proc/self/cgroup and the cgroup files anew on every call.
[[nodiscard]] unsigned usable_cpu_count() noexcept;

// The processor time the calling thread has had so far; zero when the
// system cannot tell. Set against the time passed, it tells how much of it
// the thread had a processor.
[[nodiscard]] std::chrono::nanoseconds thread_cpu_time() noexcept;

// The parsing behind it, on the files' contents.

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
