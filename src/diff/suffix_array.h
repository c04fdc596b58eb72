// The suffix array of the old file in linear time, by induced sorting
// (Nong, Zhang and Chan): the suffixes where the text turns from falling to
// rising (the LMS suffixes, at most half of them) are ordered through a
// reduced problem of the same kind, and the order of all others is induced
// from theirs in two passes over the array.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "control/task_control.h"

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
// deep; a 64-bit sort sorts the reduced problems that fit 32-bit indices
// at that width, in the same memory. Reads `text` only; safe to call from
// several threads at once.
//
// With `threads` > 1 (at most ThreadBudget::kThreadCap count) a team of
// that many threads, the caller's included, shares the passes of every
// level of at least `min_shared_slots` slots; the array is the same. In the
// induction passes over the bytes the members read what the slots induce
// and place it, in chunks that need nothing from one another; over the
// reduced texts the members other than the caller read ahead, and the
// caller places what they read, and what they are late with from the text
// itself. A team that places no faster than the caller alone (a busy
// machine) is given up, so that it is about as fast as one thread, not
// slower. Tests lower the threshold to reach the shared passes with small
// texts (the blocks of the shared passes shrink with it), and may make the
// readers late on purpose (`late`). The team adds a scratch of eight blocks
// of what the slots induce (1 MiB at 32 bits, 3 MiB at 64, for both
// widths of its levels); when that memory or a thread cannot be had, the
// sort runs with what it has. `control`, when given, is polled between the
// passes and every few MiB of slots inside them; once it is cancelled the
// sort stops and fails with its `cancelled` error.
inline constexpr std::uint64_t kMinSharedSlots = std::uint64_t{1} << 18;

// For tests: the reading members of a team stall for `stall` on every
// `every`-th slice of a reduced text's pass they take (0: never), and the
// caller counts in `placed_alone` the slices it placed from the text
// without them. The team is then kept however busy the machine, so that the
// passes stay shared.
struct LateGatherers {
  unsigned every = 0;
  std::chrono::microseconds stall{};
  std::atomic<std::uint64_t> placed_alone{0};
};

// A 64-bit sort sorts each reduced text at most `narrow_limit` names long
// at 32 bits, in the same memory, where they fit: half the bytes to move in
// every pass. Tests pass 0 to sort them all at 64 bits.
inline constexpr std::uint64_t kNarrowAll = ~std::uint64_t{0};

template <SuffixIndex Index>
[[nodiscard]] IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text,
                                                            const TaskControl* control = nullptr, unsigned threads = 1,
                                                            std::uint64_t min_shared_slots = kMinSharedSlots,
                                                            LateGatherers* late = nullptr,
                                                            std::uint64_t narrow_limit = kNarrowAll) noexcept;

[[nodiscard]] inline IoResult<SuffixArray32> build_suffix_array32(std::span<const std::uint8_t> text,
                                                                  const TaskControl* control = nullptr,
                                                                  unsigned threads = 1) noexcept {
  return build_suffix_array<std::int32_t>(text, control, threads);
}
[[nodiscard]] inline IoResult<SuffixArray64> build_suffix_array64(std::span<const std::uint8_t> text,
                                                                  const TaskControl* control = nullptr,
                                                                  unsigned threads = 1) noexcept {
  return build_suffix_array<std::int64_t>(text, control, threads);
}

extern template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>,
                                                                         const TaskControl*, unsigned, std::uint64_t,
                                                                         LateGatherers*, std::uint64_t) noexcept;
extern template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>,
                                                                         const TaskControl*, unsigned, std::uint64_t,
                                                                         LateGatherers*, std::uint64_t) noexcept;

}  // namespace bindelta
