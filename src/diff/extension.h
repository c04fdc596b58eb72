// How far an alignment reaches into the gap between two matches. A length i
// scores 2 x (bytes that agree among the first i) - i; the reach is the
// first length with the highest score, 0 when no length scores above 0.
// Where the two reaches overlap, the split is the one the entry writer
// chooses (entry_writer.h), settled here on the same rule.
//
// Computed eight bytes at a time, and across stretches where both sides
// repeat with a period (PeriodicRuns, up to 4096 bytes) in one step per
// period: there the agreement of one period is that of every period. Periodic data shifted by a few
// bytes makes the scan write an entry every period with a backward reach
// over everything since the last real change; walked byte by byte, the
// gaps alone made such a diff quadratic in its size.
#pragma once

#include <cstdint>
#include <span>

#include "diff/match.h"
#include "diff/periodic_runs.h"

namespace bindelta {

class EntryWriter;

// How far the gap between two matches is covered by each alignment.
struct Extension {
  std::uint64_t forward = 0;   // from the previous match: the add length
  std::uint64_t backward = 0;  // back from the new match
};

// The stretches of old and of new that repeat with a period of at most
// PeriodicRuns::kMaxPeriod (runs) and with a longer one (long_runs, which
// may be empty when not looked for).
struct Periodicity {
  const PeriodicRuns& old_runs;
  const PeriodicRuns& new_runs;
  const PeriodicRuns& old_long_runs;
  const PeriodicRuns& new_long_runs;
};

// Forward from old[old_at] and new[new_at] over at most `limit` bytes.
[[nodiscard]] std::uint64_t forward_reach(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                          std::uint64_t old_at, std::uint64_t new_at, std::uint64_t limit,
                                          const Periodicity& periodicity) noexcept;

// Backward from just before old[old_end] and new[new_end] over at most
// `limit` bytes.
[[nodiscard]] std::uint64_t backward_reach(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                           std::uint64_t old_end, std::uint64_t new_end, std::uint64_t limit,
                                           const Periodicity& periodicity) noexcept;

// The reaches of the entry that ends at new position `scan`, where `match`
// begins, after the entry that `writer` wrote last, with their overlap
// already split (but for an overlap of 2^31 bytes or more, whose split the
// writer's 32-bit score decides).
[[nodiscard]] Extension extension_before(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                         const EntryWriter& writer, std::uint64_t scan, const Match& match,
                                         const Periodicity& periodicity) noexcept;

}  // namespace bindelta
