// How far an alignment reaches into the gap between two matches. A length i
// scores 2 x (bytes that agree among the first i) - i; the reach is the
// first length with the highest score, 0 when no length scores above 0.
// Computed eight bytes at a time.
#pragma once

#include <cstdint>
#include <span>

#include "diff/entry_writer.h"
#include "diff/match.h"

namespace bindelta {

// Forward from old[old_at] and new[new_at] over at most `limit` bytes.
[[nodiscard]] std::uint64_t forward_reach(const std::uint8_t* old_at, const std::uint8_t* new_at,
                                          std::uint64_t limit) noexcept;

// Backward from just before old_end and new_end over at most `limit` bytes.
[[nodiscard]] std::uint64_t backward_reach(const std::uint8_t* old_end, const std::uint8_t* new_end,
                                           std::uint64_t limit) noexcept;

// The reaches of the entry that ends at new position `scan`, where `match`
// begins, after the entry that `writer` wrote last.
[[nodiscard]] Extension extension_before(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                         const EntryWriter& writer, std::uint64_t scan, const Match& match) noexcept;

}  // namespace bindelta
