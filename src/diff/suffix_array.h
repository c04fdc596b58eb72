// The suffix array of the old file, built by libsais (induced sorting,
// third_party/libsais) on threads of the diff's lease.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "base/buffers.h"
#include "base/errors.h"
#include "control/task_control.h"

namespace bindelta {

template <class Index>
concept SuffixIndex = std::same_as<Index, std::int32_t> || std::same_as<Index, std::int64_t>;

using SuffixArray32 = HeapArray<std::int32_t>;
using SuffixArray64 = HeapArray<std::int64_t>;

// True when every position and slot of a text of `size` bytes fits a 32-bit
// index: size < 2^31 - 1, the most the 32-bit sort takes.
[[nodiscard]] constexpr bool fits_32bit_indices(std::uint64_t size) noexcept {
  return size < (std::uint64_t{1} << 31) - 1;
}

// How a sort may spend threads and wait.
struct SuffixSortSettings {
  // Polled about every 10 ms while a sort of 1 MiB or more runs, which
  // reports an estimate of its progress there (advance_to, below the
  // text's size); may be null.
  TaskControl* control = nullptr;
  // Threads for the sort, 1 or more (one where the sort is built for one).
  unsigned threads = 1;
  // Keeps the text alive (and whatever its owner holds with it, as the
  // lease of the sort's threads). With this and a control, a sort that runs
  // on a thread of its own (SuffixSort) is left to finish there once
  // cancelled: it holds the text and its array until it ends and then
  // frees them, so that the call fails at once. Without them a cancelled
  // sort stops only at its end.
  std::shared_ptr<const void> text_owner = nullptr;
  // Whether the caller of SuffixSort::start works on before finish(): a
  // sort of 1 MiB or more then runs on a thread of its own also without a
  // control.
  bool caller_works_meanwhile = false;
};

// The suffix array of `text` (n bytes): n + 1 slots holding the start
// positions [0, n] in lexicographic byte order of their suffixes, a proper
// prefix before any longer suffix that begins with it; slot 0 is therefore
// n, the empty suffix. This is exactly the array of sort_suffixes.
//
// Memory: the returned array, with up to 64Ki slots of free space behind
// it while libsais sorts in it, and what libsais takes besides (a few
// hundred KiB per thread; for some texts up to the size of the array).
// Fails with "out of memory" (also the answer of the 32-bit sort when
// fits_32bit_indices(n) is false) or, once `control` is cancelled, with its
// `cancelled` error. The 64-bit sort runs libsais64 whatever the size, so
// that tests reach it with small texts. Reads `text` only; safe to call
// from several threads at once.
template <SuffixIndex Index>
[[nodiscard]] IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text,
                                                            SuffixSortSettings settings = {}) noexcept;

[[nodiscard]] inline IoResult<SuffixArray32> build_suffix_array32(std::span<const std::uint8_t> text,
                                                                  SuffixSortSettings settings = {}) noexcept {
  return build_suffix_array<std::int32_t>(text, std::move(settings));
}
[[nodiscard]] inline IoResult<SuffixArray64> build_suffix_array64(std::span<const std::uint8_t> text,
                                                                  SuffixSortSettings settings = {}) noexcept {
  return build_suffix_array<std::int64_t>(text, std::move(settings));
}

// A sort begun by start(), so that the caller can do work that needs no
// array before finish() hands it the array. A text of 1 MiB or more is
// sorted on a thread of its own (the first of the sort's `threads`) from
// start() on where the settings have a control or the caller works
// meanwhile; any other, or one for which no thread can be started, on the
// calling thread in finish(). Left unfinished, a sort that may be
// left behind (SuffixSortSettings::text_owner) ends on its own; any other
// is waited for, as it reads bytes only its caller keeps alive.
template <SuffixIndex Index>
class SuffixSort {
 public:
  [[nodiscard]] static IoResult<SuffixSort> start(std::span<const std::uint8_t> text,
                                                  SuffixSortSettings settings = {}) noexcept;
  SuffixSort(SuffixSort&&) noexcept = default;
  SuffixSort& operator=(SuffixSort&&) = delete;
  ~SuffixSort();

  // The array of build_suffix_array, with its failures; call once.
  [[nodiscard]] IoResult<HeapArray<Index>> finish() noexcept;

 private:
  struct State;
  SuffixSort() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;  // the sort's own, until finish() or the end joins or leaves it
};

extern template class SuffixSort<std::int32_t>;
extern template class SuffixSort<std::int64_t>;

extern template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>,
                                                                         SuffixSortSettings) noexcept;
extern template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>,
                                                                         SuffixSortSettings) noexcept;

}  // namespace bindelta
