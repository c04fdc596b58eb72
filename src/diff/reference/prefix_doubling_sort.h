// The suffix array of the old file, built by prefix doubling with a
// three-way split of each unfinished group (Larsson and Sadakane).
#pragma once

#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"

namespace bindelta::reference {

// Both arrays of one sort. `suffixes` holds n + 1 start positions in
// lexicographic order of their suffixes (a proper prefix first, so
// suffixes[0] = n, the empty suffix). `group_numbers` is spent working
// memory, indexed by position; it is kept so that the caller releases both
// arrays together, after the search.
struct SuffixArrays {
  HeapArray<std::int64_t> suffixes;
  HeapArray<std::int64_t> group_numbers;
};

// Allocates both arrays (16 x (n + 1) bytes, zero-filled) up front and
// allocates nothing afterwards. Fails only with "out of memory".
[[nodiscard]] IoResult<SuffixArrays> sort_suffixes(std::span<const std::uint8_t> old) noexcept;

// Sorts the slots [start, start + length) of one unfinished group by the key
// group_numbers[p + h] of each suffix p in them, gives every part its group
// number (the index of its last slot) and marks parts of one slot finished
// (-1). Groups below 16 slots are sorted by selection of the minimum. Its
// stack depth grows with the logarithm of `length` at most.
void split_group(std::span<std::int64_t> suffixes, std::span<std::int64_t> group_numbers, std::int64_t start,
                 std::int64_t length, std::int64_t h) noexcept;

}  // namespace bindelta::reference
