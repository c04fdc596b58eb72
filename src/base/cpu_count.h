// How many processors this process may keep busy: the CPUs its affinity
// mask allows, less when its control group grants less CPU time. The
// platform layer answers it (files/cpu_count.cpp on Linux).
#pragma once

namespace bindelta {

// min(CPUs in the affinity mask, the CPU time of the process's control
// group and its ancestors, rounded up to whole CPUs); at least 1. Asks the
// system anew on every call.
[[nodiscard]] unsigned usable_cpu_count() noexcept;

}  // namespace bindelta
