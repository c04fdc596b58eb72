/*
 * Builds suffix orders by slow or separate means and checks a given order without sorting. An
 * order has n + 1 slots, because position n, the empty suffix, counts as well.
 */
#include "support/suffix_arrays.h"

#include <algorithm>
#include <numeric>

#include "diff/reference/prefix_doubling_sort.h"

namespace bindelta::support {

Order naive_suffix_array(std::span<const std::uint8_t> text) {
  Order order(text.size() + 1);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
  });
  return order;
}

std::string suffix_array_fault(std::span<const std::uint8_t> text, std::span<const std::int64_t> order) {
  const std::size_t n = text.size();
  if (order.size() != n + 1) return "holds " + std::to_string(order.size()) + " slots for " + std::to_string(n + 1);
  std::vector<std::int64_t> rank(n + 1, -1);
  for (std::size_t r = 0; r <= n; ++r) {
    const std::int64_t p = order[r];
    // The range test must come before the lookup in rank, where -1 marks a position not yet seen.
    // With n + 1 slots, no repeats and no value outside [0, n], each position occurs once.
    if (p < 0 || static_cast<std::size_t>(p) > n || rank[static_cast<std::size_t>(p)] != -1) {
      return "is no permutation at slot " + std::to_string(r);
    }
    rank[static_cast<std::size_t>(p)] = static_cast<std::int64_t>(r);
  }
  if (static_cast<std::size_t>(order[0]) != n) return "does not start with the empty suffix";
  // Slot 0 holds n, so a and b are below n and a + 1 and b + 1 stay inside rank. For "aa" the
  // order is 2, 1, 0: the bytes tie and rank[2] = 0 is below rank[1] = 1.
  for (std::size_t r = 1; r < n; ++r) {
    const auto a = static_cast<std::size_t>(order[r]);
    const auto b = static_cast<std::size_t>(order[r + 1]);
    if (!(text[a] < text[b] || (text[a] == text[b] && rank[a + 1] < rank[b + 1]))) {
      return "has slots " + std::to_string(r) + " and " + std::to_string(r + 1) + " out of order";
    }
  }
  return {};
}

Order prefix_doubling_order(std::span<const std::uint8_t> text) {
  auto arrays = reference::sort_suffixes(text);
  return arrays ? widened(arrays->suffixes.span()) : Order{};
}

}  // namespace bindelta::support
