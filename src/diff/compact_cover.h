// The cost model of the compact search, in one place: an entry is written
// only when its alignment pays for the control block it costs, and each
// alignment reaches into a gap as far as its add bytes stay cheaper than
// the literal bytes they replace. The costs are estimates of bits after
// zstd, not of raw bytes, which is what the bsdiff search's rule counts.
// The suffix-array search applies it to the matches the scan walker finds
// (scan_walker.h), the block path to the covers of old blocks
// (block_search.h); both write through the entry writer.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "diff/entry_writer.h"
#include "diff/extension.h"
#include "diff/match.h"

namespace bindelta {

// How a walk into a gap scores each length: every byte the alignment gets
// right adds the rule's gain, every other byte takes its loss; the reach is
// the first length with the highest score, 0 when none scores above 0.
// Computed eight bytes at a time.
struct ReachRule {
  std::int64_t gain = 1;  // both above 0
  std::int64_t loss = 1;
  // Once the score has fallen more than this below the best, the walk
  // stops: only a long run of agreeing bytes would win it back. Never, by
  // default.
  std::int64_t give_up = std::numeric_limits<std::int64_t>::max();
};

struct Reach {
  std::uint64_t length = 0;
  std::int64_t score = 0;  // at that length
};

// Where a walk stands: the score of the bytes walked so far, and the reach
// among them.
struct ReachScore {
  std::int64_t score = 0;
  Reach best;
};

// Forward from old[old_at] and new[new_at] over at most `limit` bytes.
[[nodiscard]] Reach forward_saving(const std::uint8_t* old_at, const std::uint8_t* new_at, std::uint64_t limit,
                                   const ReachRule& rule) noexcept;

// Backward from just before old_end and new_end over at most `limit` bytes.
[[nodiscard]] Reach backward_saving(const std::uint8_t* old_end, const std::uint8_t* new_end, std::uint64_t limit,
                                    const ReachRule& rule) noexcept;

// A forward walk that goes on where it stopped: its reach into a gap, and
// then its score over the stretch that follows, from one pass.
class ForwardSaving {
 public:
  // From new[new_at] on old[old_at]; both spans must outlive the walk.
  ForwardSaving(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, std::uint64_t new_at,
                std::uint64_t old_at, const ReachRule& rule) noexcept;

  // Scores the new bytes before `to`, as far as old lasts and the walk has
  // not given up.
  void advance_to(std::uint64_t to) noexcept;

  // The reach of the bytes scored so far.
  [[nodiscard]] const Reach& best() const noexcept { return walked_.best; }
  // Whether the walk scored every byte it was advanced over, and its score
  // there.
  [[nodiscard]] bool reached() const noexcept { return !stopped_; }
  [[nodiscard]] std::int64_t score() const noexcept { return walked_.score; }

 private:
  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  std::uint64_t new_start_;
  std::uint64_t old_start_;
  ReachRule rule_;
  ReachScore walked_;  // of the bytes before new_start_ + walked_ length
  std::uint64_t length_ = 0;
  bool stopped_ = false;
};

// Fitted on the bench pairs (bench/NOTES.md).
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
  // A control block of the block path, whatever its seek: there an entry
  // also ends a verbatim cover, and pricing it by its seek alone splits
  // covers that are better joined.
  std::int64_t block_entry = 1500;
};

// What add bytes save over literals as a reach rule: an
// agreeing byte gains literal - equal add byte, another loses unequal add
// byte - literal. A walk gives up once it has fallen the gain of 2048
// agreeing bytes below its best.
[[nodiscard]] ReachRule cover_rule(const CoverCosts& costs = {}) noexcept;

// What the add bytes of `length` new bytes save over literals when `equal`
// of them agree with old: the score of that length under cover_rule.
[[nodiscard]] std::int64_t add_saving(std::uint64_t equal, std::uint64_t length, const CoverCosts& costs = {}) noexcept;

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
// the entry `writer` wrote last, under cover_rule.
[[nodiscard]] Extension cover_extension(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                        const EntryWriter& writer, std::uint64_t scan, const Match& match,
                                        const CoverCosts& costs = {}) noexcept;

}  // namespace bindelta
