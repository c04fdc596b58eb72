#include "base/memory_limit.h"

#include <atomic>

#include "files/platform.h"

namespace bindelta {
namespace {

// Lowered by tests only; 0 while they leave it alone.
std::atomic<std::size_t> testing_bound{0};

}  // namespace

std::size_t memory_limit() noexcept {
  static const std::size_t limit = platform::smallest_memory_bound();
  const std::size_t lowered = testing_bound.load(std::memory_order_relaxed);
  return lowered != 0 && lowered < limit ? lowered : limit;
}

void limit_memory_for_testing(std::size_t bound) noexcept { testing_bound.store(bound, std::memory_order_relaxed); }

}  // namespace bindelta
