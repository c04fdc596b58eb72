// The suffix array of the old file in linear time, by induced sorting
// (Nong, Zhang and Chan): the suffixes where the text turns from falling to
// rising (the LMS suffixes, at most half of them) are ordered through a
// reduced problem of the same kind, and the order of all others is induced
// from theirs in two passes over the array.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "files/buffers.h"
#include "files/errors.h"

namespace bindelta {

template <class Index>
concept SuffixIndex = std::same_as<Index, std::int32_t> || std::same_as<Index, std::int64_t>;

using SuffixArray32 = HeapArray<std::int32_t>;
using SuffixArray64 = HeapArray<std::int64_t>;

// True when every position and slot of a text of `size` bytes fits a 32-bit
// index: size < 2^31.
[[nodiscard]] constexpr bool fits_32bit_indices(std::uint64_t size) noexcept { return size < (std::uint64_t{1} << 31); }

// The suffix array of `text` (n bytes): n + 1 slots holding the start
// positions [0, n] in lexicographic byte order of their suffixes, a proper
// prefix before any longer suffix that begins with it; slot 0 is therefore
// n, the empty suffix. This is exactly the array of sort_suffixes.
//
// Memory: the returned array and two 256-entry bucket tables. The reduced
// problems of the method live in the array itself, with their bucket
// tables in its unused slots; only when those slots are too few is a table
// allocated (a little over n / 2 entries at most; 2^17 for fewer than 2^16
// symbols). Fails only with "out of memory", which is also the answer for
// a 32-bit index when fits_32bit_indices(n) is false, as no such array can
// be made. The recursion is one level per reduced problem, at most log2(n)
// deep. Reads `text` only; safe to call from several threads at once.
template <SuffixIndex Index>
[[nodiscard]] IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text) noexcept;

[[nodiscard]] inline IoResult<SuffixArray32> build_suffix_array32(std::span<const std::uint8_t> text) noexcept {
  return build_suffix_array<std::int32_t>(text);
}
[[nodiscard]] inline IoResult<SuffixArray64> build_suffix_array64(std::span<const std::uint8_t> text) noexcept {
  return build_suffix_array<std::int64_t>(text);
}

extern template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>) noexcept;
extern template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>) noexcept;

}  // namespace bindelta
