// The compact search for files that mostly repeat each other, as a patch
// release does: the covers of old blocks (block_match.h) become the
// alignments of the entries, each reaching into the gaps around it as far
// as its add bytes stay cheaper than literals, with the cost rules of
// compact_cover.h. Needs the block table and the covers only, not the
// suffix array of the whole old file.
#pragma once

#include <cstdint>
#include <span>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "diff/search_options.h"

namespace bindelta {

// Writes the control stream of old -> new when block covers take at least
// options.min_block_cover_percent of the new bytes in stretches of
// options.min_block_cover_length on average, and returns true; otherwise
// writes nothing and returns false, so that the caller searches as before.
// Matches blocks on `threads` (search_threads' block_match). Polls options.control as the other searches do: indexing
// and scanning are part of the caller's `sorting`, writing the entries is
// `searching`, begun here once the blocks are known to cover enough. Fails
// with the sink's first failure, "out of memory" or `cancelled`.
[[nodiscard]] IoResult<bool> write_block_patch_stream(std::span<const std::uint8_t> old,
                                                      std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                                                      const SearchOptions& options, unsigned threads) noexcept;

}  // namespace bindelta
