/*
 * Each offset hashes to one slot, which learn extends or overwrites and agrees_until reads, so a
 * collision costs only a forgotten stretch.
 */
#include "diff/agreement_cache.h"

#include <algorithm>

namespace bindelta {

void AgreementCache::learn(std::int64_t offset, std::uint64_t start, std::uint64_t end) noexcept {
  Stretch& stretch = stretches_[place_of(offset)];
  // Two stretches at one offset that overlap or touch make one.
  if (stretch.offset == offset && start <= stretch.end && stretch.start <= end && stretch.start < stretch.end) {
    stretch.start = std::min(stretch.start, start);
    stretch.end = std::max(stretch.end, end);
  } else {
    // A gap replaces too: after [0, 10), learning [20, 30) drops the first, since 10 to 19 are
    // unproven.
    stretch = {offset, start, end};
  }
}

std::uint64_t AgreementCache::agrees_until(std::int64_t offset, std::uint64_t at) const noexcept {
  const Stretch& stretch = stretches_[place_of(offset)];
  return stretch.offset == offset && stretch.start <= at && at < stretch.end ? stretch.end : at;
}

}  // namespace bindelta
