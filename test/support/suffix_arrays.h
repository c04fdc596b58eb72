// Oracles for the suffix sorts: the definition itself, an independent
// linear check, and both production sorts' results as one type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "diff/suffix_array.h"

namespace bindelta::support {

using Order = std::vector<std::int64_t>;

// Any suffix array, 32- or 64-bit, as 64-bit positions.
Order widened(const auto& order) { return Order(order.begin(), order.end()); }

// Every suffix, the empty one included, sorted with a plain lexicographic
// comparison (a proper prefix compares smaller). Quadratic at worst: for
// small texts only.
Order naive_suffix_array(std::span<const std::uint8_t> text);

// Empty when `order` is the suffix array of `text`, otherwise what is wrong
// with it. A linear check for texts too large for the naive sort: a
// permutation of [0, n] with the empty suffix first, each neighbouring pair
// ordered by its first byte and then by the ranks one position on.
std::string suffix_array_fault(std::span<const std::uint8_t> text, std::span<const std::int64_t> order);

// The order the prefix-doubling reference sort and the induced sort give;
// empty when the sort fails (a suffix array always has a slot).
Order prefix_doubling_order(std::span<const std::uint8_t> text);
template <SuffixIndex Index>
Order induced_order(std::span<const std::uint8_t> text) {
  auto built = build_suffix_array<Index>(text);
  return built ? widened(built->span()) : Order{};
}

}  // namespace bindelta::support
