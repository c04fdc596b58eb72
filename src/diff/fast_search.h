// The fast difference search: the same control stream as
// write_patch_stream_with, byte for byte, from the induced suffix sort, the
// match finder of match_finder.h, lanes that search ahead on other threads
// (lookahead_search.h) and comparison loops that run on words.
#pragma once

#include <cstdint>
#include <span>

#include "diff/difference_search.h"
#include "diff/match_finder.h"
#include "files/errors.h"

namespace bindelta {

struct FastSearchOptions {
  static constexpr unsigned kThreadCap = 8;

  // Threads in all, the scan's included; 0: the hardware's, at most
  // kThreadCap. 1: no worker threads.
  unsigned threads = 0;
  // Below these new sizes there are no worker threads, and below the second
  // no lanes either (each position is searched when the scan gets there).
  std::uint64_t min_new_bytes_for_threads = std::uint64_t{1} << 20;
  std::uint64_t min_new_bytes_for_lanes = std::uint64_t{1} << 16;
  // New positions per lane chunk; 0: the default.
  std::uint64_t chunk_positions = 0;
  NewBytesReleaser* releaser = nullptr;  // not owned; may be null
};

// The search over an already-built suffix array of `old`, with the contract
// of write_patch_stream_with.
template <class Index>
[[nodiscard]] IoStatus write_patch_stream_fast_with(std::span<const Index> suffixes,
                                                    std::span<const std::uint8_t> old,
                                                    std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                                                    const FastSearchOptions& options = {}) noexcept;

// Builds the suffix array by induced sorting, with 32-bit indices when old
// is below 2^31 bytes, then searches as above. The same stream as
// write_patch_stream; "out of memory" when the array cannot be had.
[[nodiscard]] IoStatus write_patch_stream_fast(std::span<const std::uint8_t> old,
                                               std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                                               const FastSearchOptions& options = {}) noexcept;

}  // namespace bindelta
