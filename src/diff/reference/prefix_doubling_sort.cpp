#include "diff/reference/prefix_doubling_sort.h"

#include <array>
#include <utility>

namespace bindelta::reference {
namespace {

// Groups of fewer slots than this are sorted by selection.
constexpr std::int64_t kSelectionLimit = 16;

struct Group {
  std::span<std::int64_t> suffixes;
  std::span<std::int64_t> group_numbers;
  std::int64_t h;

  [[nodiscard]] std::int64_t key_at(std::int64_t slot) const noexcept {
    return group_numbers[static_cast<std::size_t>(suffixes[static_cast<std::size_t>(slot)] + h)];
  }
  void swap_slots(std::int64_t a, std::int64_t b) const noexcept {
    std::swap(suffixes[static_cast<std::size_t>(a)], suffixes[static_cast<std::size_t>(b)]);
  }
  void number_slots(std::int64_t from, std::int64_t to, std::int64_t number) const noexcept {
    for (std::int64_t slot = from; slot < to; ++slot) {
      group_numbers[static_cast<std::size_t>(suffixes[static_cast<std::size_t>(slot)])] = number;
    }
  }
  void mark_finished(std::int64_t slot) const noexcept { suffixes[static_cast<std::size_t>(slot)] = -1; }
};

// Repeatedly moves the suffixes with the smallest key to the front. Keys are
// read afresh in every round: numbering one round's suffixes refines the keys
// of others in the same group, and later rounds must see that.
void select_smallest_first(const Group& group, std::int64_t start, std::int64_t length) noexcept {
  const std::int64_t end = start + length;
  std::int64_t taken = 0;
  for (std::int64_t k = start; k < end; k += taken) {
    taken = 1;
    std::int64_t smallest = group.key_at(k);
    for (std::int64_t i = 1; k + i < end; ++i) {
      const std::int64_t key = group.key_at(k + i);
      if (key < smallest) {
        smallest = key;
        taken = 0;
      }
      if (key == smallest) {
        group.swap_slots(k + taken, k + i);
        ++taken;
      }
    }
    group.number_slots(k, k + taken, k + taken - 1);
    if (taken == 1) group.mark_finished(k);
  }
}

struct Split {
  std::int64_t equal_begin;  // first slot whose key equals the pivot
  std::int64_t equal_end;    // first slot whose key is greater
};

// Three-way partition around the key of the middle slot: smaller keys
// first, then equal, then greater.
Split partition_by_middle_key(const Group& group, std::int64_t start, std::int64_t length) noexcept {
  const std::int64_t end = start + length;
  const std::int64_t pivot = group.key_at(start + length / 2);
  std::int64_t smaller = 0;
  std::int64_t equal = 0;
  for (std::int64_t slot = start; slot < end; ++slot) {
    const std::int64_t key = group.key_at(slot);
    if (key < pivot) ++smaller;
    if (key == pivot) ++equal;
  }
  const std::int64_t jj = start + smaller;
  const std::int64_t kk = jj + equal;
  std::int64_t i = start;
  std::int64_t j = 0;
  std::int64_t k = 0;
  while (i < jj) {
    const std::int64_t key = group.key_at(i);
    if (key < pivot) {
      ++i;
    } else if (key == pivot) {
      group.swap_slots(i, jj + j);
      ++j;
    } else {
      group.swap_slots(i, kk + k);
      ++k;
    }
  }
  while (jj + j < kk) {
    if (group.key_at(jj + j) == pivot) {
      ++j;
    } else {
      group.swap_slots(jj + j, kk + k);
      ++k;
    }
  }
  return {jj, kk};
}

void close_equal_part(const Group& group, const Split& split) noexcept {
  group.number_slots(split.equal_begin, split.equal_end, split.equal_end - 1);
  if (split.equal_begin == split.equal_end - 1) group.mark_finished(split.equal_begin);
}

void split_range(const Group& group, std::int64_t start, std::int64_t length) noexcept {
  while (length >= kSelectionLimit) {
    const Split split = partition_by_middle_key(group, start, length);
    const std::int64_t lower = split.equal_begin - start;
    const std::int64_t upper = start + length - split.equal_end;
    if (lower <= upper) {
      if (lower > 0) split_range(group, start, lower);
      close_equal_part(group, split);
      start = split.equal_end;
      length = upper;
      continue;
    }
    // Nesting into a lower part larger than half the group could exhaust
    // the stack, so the smaller upper part is nested instead and the lower
    // part is looped on. Parts must be refined left to right while their
    // suffixes keep the number of the whole group, which is right only for
    // the topmost part; numbering the lower part as a group of its own
    // first keeps every number consistent in any order, and the sorted
    // result, being unique, is the same.
    group.number_slots(start, split.equal_begin, split.equal_begin - 1);
    close_equal_part(group, split);
    if (upper > 0) split_range(group, split.equal_end, upper);
    length = lower;
  }
  if (length > 0) select_smallest_first(group, start, length);
}

// Initial bucketing by the first byte. Slot 0 is left for the empty suffix;
// within one byte value positions are in increasing order.
void bucket_by_first_byte(std::span<const std::uint8_t> old, std::span<std::int64_t> suffixes,
                          std::span<std::int64_t> group_numbers) noexcept {
  const auto n = static_cast<std::int64_t>(old.size());
  std::array<std::int64_t, 256> buckets{};
  for (const std::uint8_t byte : old) ++buckets[byte];
  for (std::size_t c = 1; c < 256; ++c) buckets[c] += buckets[c - 1];
  for (std::size_t c = 255; c > 0; --c) buckets[c] = buckets[c - 1];
  buckets[0] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    suffixes[static_cast<std::size_t>(++buckets[old[static_cast<std::size_t>(i)]])] = i;
  }
  suffixes[0] = n;
  for (std::int64_t i = 0; i < n; ++i) {
    group_numbers[static_cast<std::size_t>(i)] = buckets[old[static_cast<std::size_t>(i)]];
  }
  group_numbers[static_cast<std::size_t>(n)] = 0;
  // A byte value 0 that occurs once is left to the first pass.
  for (std::size_t c = 1; c < 256; ++c) {
    if (buckets[c] == buckets[c - 1] + 1) suffixes[static_cast<std::size_t>(buckets[c])] = -1;
  }
  suffixes[0] = -1;
}

// One doubling pass: splits every unfinished group by depth h and merges
// neighbouring finished runs into one marker.
void refine_groups(const Group& group) noexcept {
  const auto slots = static_cast<std::int64_t>(group.suffixes.size());
  std::int64_t run = 0;
  std::int64_t i = 0;
  while (i < slots) {
    const std::int64_t value = group.suffixes[static_cast<std::size_t>(i)];
    if (value < 0) {
      run -= value;
      i -= value;
      continue;
    }
    if (run > 0) group.suffixes[static_cast<std::size_t>(i - run)] = -run;
    const std::int64_t length = group.group_numbers[static_cast<std::size_t>(value)] + 1 - i;
    split_range(group, i, length);
    i += length;
    run = 0;
  }
  if (run > 0) group.suffixes[static_cast<std::size_t>(i - run)] = -run;
}

}  // namespace

void split_group(std::span<std::int64_t> suffixes, std::span<std::int64_t> group_numbers, std::int64_t start,
                 std::int64_t length, std::int64_t h) noexcept {
  split_range(Group{suffixes, group_numbers, h}, start, length);
}

IoResult<SuffixArrays> sort_suffixes(std::span<const std::uint8_t> old) noexcept {
  const std::size_t slots = old.size() + 1;
  BD_TRY(suffixes, HeapArray<std::int64_t>::zeroed(slots));
  BD_TRY(group_numbers, HeapArray<std::int64_t>::zeroed(slots));

  const std::span<std::int64_t> order = suffixes->span();
  const std::span<std::int64_t> numbers = group_numbers->span();
  bucket_by_first_byte(old, order, numbers);
  const auto whole = -static_cast<std::int64_t>(slots);
  if (!old.empty()) {
    for (std::int64_t h = 1; order[0] != whole; h *= 2) refine_groups(Group{order, numbers, h});
  }
  // Every group now holds one suffix and its number is that suffix's rank.
  for (std::size_t position = 0; position < slots; ++position) {
    order[static_cast<std::size_t>(numbers[position])] = static_cast<std::int64_t>(position);
  }
  return SuffixArrays{std::move(*suffixes), std::move(*group_numbers)};
}

}  // namespace bindelta::reference
