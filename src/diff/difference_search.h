// The diff engine's searches, the bsdiff search and the compact search
// (SearchKind): from the suffix array of the old bytes, the match finder
// (match_finder.h) and look-ahead lanes on other threads
// (lookahead_search.h), each walks the new bytes as the scan walker decides
// (scan_walker.h) and writes the control stream entry by entry
// (entry_writer.h); the compact search first tries its block path
// (block_search.h). The bsdiff search's stream is byte for byte that of the
// plain search in diff/reference, which tests hold it to.
#pragma once

#include <cstdint>
#include <span>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "diff/search_options.h"

namespace bindelta {

// The search over an already-built suffix array of `old` (old.size() + 1
// slots, as build_suffix_array makes it). Each entry reaches the sink as
// three write_all calls: the 24-byte control block, the add bytes, the copy
// bytes. Returns the first failure of the sink unchanged, or "out of
// memory"; nothing more is written after a failure. Threads are started,
// and all joined, inside the call.
template <class Index>
[[nodiscard]] IoStatus write_patch_stream(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                                          std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                                          const SearchOptions& options = {}) noexcept;

// The memory write_patch_stream takes beyond the old and new bytes it is
// given: the suffix array, and the state of the sort and the search (about
// one byte per old byte and a quarter of one per new byte, and 8 MiB, from
// the peak resident memory of diffs of 16 to 64 MiB pairs).
[[nodiscard]] std::uint64_t search_memory(std::uint64_t old_size, std::uint64_t new_size) noexcept;

// Builds the suffix array, with 32-bit indices when old is below 2^31
// bytes, then searches as above.
[[nodiscard]] IoStatus write_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                          ByteSink& sink, const SearchOptions& options = {}) noexcept;

}  // namespace bindelta
