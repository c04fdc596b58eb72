// The compact search's choices, made on the matches the scan walker finds
// (scan_walker.h) and written through the same entry writer: an entry is
// written only when its match pays for the control block it costs, and
// each alignment reaches into a gap as far as its add bytes stay cheaper
// than the literal bytes they replace. The costs are estimates of bits
// after zstd, not of raw bytes, which is what the walker's fixed rules
// count.
#pragma once

#include <cstdint>
#include <span>

#include "diff/entry_writer.h"
#include "diff/match.h"

namespace bindelta {

// Measured on executables and scripts at levels 3 to 19 (the bench pairs).
struct CoverCosts {
  // In eighths of a bit, after compression.
  std::int64_t equal_add_byte = 1;     // a zero difference inside a run of them
  std::int64_t unequal_add_byte = 64;  // a difference that breaks the run
  std::int64_t literal_byte = 30;      // a byte of the copy region
  // A control block, for each byte its seek takes beyond the alignment it
  // leaves: the lengths of one entry look much like those of the next and
  // compress to little, while a far jump's bytes are new to the compressor
  // each time. A flat price for every block keeps the near realignments
  // that pay out of the patch and lets the far ones in that do not.
  std::int64_t seek_byte = 650;
  // A control block of the block path (block_search.h), whatever its
  // seek: there an entry also ends a verbatim cover, and pricing it by its
  // seek alone splits covers that are better joined (measured on patch
  // releases, where the flat price writes a fifth less).
  std::int64_t block_entry = 1500;
};

// What the control block of an entry that moves the alignment (old
// position minus new position) by `offset_change` costs.
[[nodiscard]] std::int64_t entry_cost(std::int64_t offset_change, const CoverCosts& costs = {}) noexcept;

// Whether the alignment that `match` starts at new position `scan` pays
// for the entry it costs after the entry `writer` wrote last, given that
// the scan found the next alignment at `next_scan`: what its add bytes save
// over literals within [scan, next_scan), at the best length, against the
// control block. When it does not, its bytes are left to the alignments
// before and after it.
[[nodiscard]] bool alignment_pays(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                  const EntryWriter& writer, std::uint64_t scan, const Match& match,
                                  std::uint64_t next_scan, const CoverCosts& costs = {}) noexcept;

// The reaches of the entry that ends at `scan`, where `match` begins, after
// the entry `writer` wrote last, each the first length with the largest
// saving over literal bytes.
[[nodiscard]] Extension cover_extension(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                        const EntryWriter& writer, std::uint64_t scan, const Match& match,
                                        const CoverCosts& costs = {}) noexcept;

}  // namespace bindelta
