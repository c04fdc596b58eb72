#include "base/cpu_count.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace bindelta {
namespace {

unsigned affinity_cpu_count() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    return std::max<DWORD>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1);
  }
  // A process of a machine with several processor groups may run in any
  // of them: its mask then covers its own group only, and all are usable.
  if (GetActiveProcessorGroupCount() > 1 && process == system) {
    return std::max<DWORD>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1);
  }
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

// The CPUs a job object's hard cap on CPU time grants the process (the
// cap is in hundredths of a percent of the whole machine), rounded up.
unsigned job_cpu_limit(unsigned cpus) noexcept {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr)) {
    return cpus;
  }
  constexpr DWORD kHardCap = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  if ((rate.ControlFlags & kHardCap) != kHardCap || rate.CpuRate == 0) return cpus;
  const unsigned long long machine = std::max<DWORD>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1);
  const unsigned long long granted = (rate.CpuRate * machine + 9999) / 10000;
  return static_cast<unsigned>(std::clamp<unsigned long long>(granted, 1, cpus));
}

}  // namespace

unsigned usable_cpu_count() noexcept { return std::max(job_cpu_limit(affinity_cpu_count()), 1U); }

}  // namespace bindelta
