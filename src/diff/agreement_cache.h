// A small memory of long comparisons, consulted by the match finder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bindelta {

// What long comparisons have shown: stretches of new that agree with old
// read at some offset. A later comparison at the same offset starts behind
// what is already known to agree, which matters where consecutive searches
// compare the same long stretches again (repetitive data with sparse
// changes). Not shared between threads; 12 KiB, direct-mapped by offset.
class AgreementCache {
 public:
  // new[x] == old[x + offset] for every x in [start, end).
  void learn(std::int64_t offset, std::uint64_t start, std::uint64_t end) noexcept;
  // The end of a known stretch at `offset` that holds new position `at`,
  // or `at` when none is known.
  [[nodiscard]] std::uint64_t agrees_until(std::int64_t offset, std::uint64_t at) const noexcept;

 private:
  struct Stretch {
    std::int64_t offset = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  static constexpr unsigned kBits = 9;

  [[nodiscard]] static std::size_t place_of(std::int64_t offset) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(offset) * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
  }

  std::array<Stretch, std::size_t{1} << kBits> stretches_{};
};

}  // namespace bindelta
