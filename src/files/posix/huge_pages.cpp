/*
 * Advises the kernel to back the aligned 2 MiB blocks inside a buffer with huge pages; a refusal
 * is ignored, since the memory works either way.
 */
#include <sys/mman.h>

#include <cstdint>

#include "base/buffers.h"

namespace bindelta {

void prefer_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // Rounds begin up and end down: 3 MiB starting at address 1 MiB gives the range from 2 to 4 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace bindelta
