#include "base/memory_limit.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "files/platform.h"

namespace bindelta {
namespace {

void take_smaller(std::optional<std::uint64_t>& smallest, std::uint64_t value) noexcept {
  if (value != 0 && (!smallest || value < *smallest)) smallest = value;
}

// The smallest of the machine's physical memory, the address space of the
// process and the memory limits of a job object it runs in (per process
// and for the whole job).
}  // namespace

std::size_t platform::smallest_memory_bound() noexcept {
  std::optional<std::uint64_t> smallest;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    take_smaller(smallest, status.ullTotalPhys);
    take_smaller(smallest, status.ullTotalVirtual);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) take_smaller(smallest, job.ProcessMemoryLimit);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) take_smaller(smallest, job.JobMemoryLimit);
  }
  if (!smallest) return static_cast<std::size_t>(PTRDIFF_MAX);
  return static_cast<std::size_t>(std::min<std::uint64_t>(*smallest, PTRDIFF_MAX));
}

// The working set: the memory of the process that is resident now.
std::size_t memory_in_use() noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace bindelta
