// The scan policy of both searches, in one place: which new position is
// searched next and when an entry is due, given the match found at each
// searched position. The search and the lanes that search ahead of
// it both follow it, so they take exactly the same steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "diff/byte_words.h"
#include "diff/match.h"
#include "diff/search_options.h"

namespace bindelta {

// A match that agrees with the alignment in use must be longer than the
// bytes that alignment already matches by more than this to start an entry.
inline constexpr std::uint64_t kMatchSlack = 8;
// The compact search asks more of a realignment: one that only just beats
// the alignment in use costs a control block and seldom saves as much
// (the value is measured: bench/NOTES.md).
inline constexpr std::uint64_t kCompactMatchSlack = 12;

[[nodiscard]] constexpr std::uint64_t match_slack(SearchKind search) noexcept {
  return search == SearchKind::compact ? kCompactMatchSlack : kMatchSlack;
}

class ScanWalker {
 public:
  enum class Due : std::uint8_t {
    search,  // the match at scan() is needed next: call take
    entry,   // an entry ends at (scan(), match()): write it, then call entry_written
    done,    // the new bytes are covered
  };

  // A walker with nothing to do, to be assigned later.
  ScanWalker() = default;

  // The walker of a scan that starts at new position 0, starting entries
  // on matches that beat the alignment in use by more than `slack`.
  ScanWalker(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
             std::uint64_t slack = kMatchSlack) noexcept
      : old_(old), new_(new_bytes), slack_(slack) {
    if (new_.empty()) {
      due_ = Due::done;
    } else {
      begin_outer_iteration();
    }
  }

  // A walker that joins a scan at `position` < new size on a guess: inside
  // an inner search loop that has just started there, with the alignment
  // offset `offset` (position + offset >= 0). Where the guess is wrong the
  // positions it visits may differ from the scan's for a while; its matches
  // are right all the same, as each depends on its position only.
  [[nodiscard]] static ScanWalker joining_at(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                             std::uint64_t position, std::int64_t offset,
                                             std::uint64_t slack = kMatchSlack) noexcept {
    ScanWalker walker(old, {}, slack);
    walker.new_ = new_bytes;
    walker.scan_ = position;
    walker.score_end_ = position;
    walker.last_offset_ = offset;
    walker.due_ = Due::search;
    return walker;
  }

  [[nodiscard]] Due due() const noexcept { return due_; }
  // Two walkers due to search at the same scan() with equal fingerprints
  // walk alike from there on, barring a collision of this 32-bit hash of
  // the rest of their state (alignment offset, score, how far it is
  // counted); the previous match plays no part once a search is due.
  [[nodiscard]] std::uint32_t fingerprint() const noexcept {
    const std::uint64_t mixed = (static_cast<std::uint64_t>(last_offset_) * 0x9E3779B97F4A7C15ULL) ^
                                ((score_end_ - scan_) * 0xC2B2AE3D27D4EB4FULL) ^ (old_score_ * 0x165667B19E3779F9ULL);
    return static_cast<std::uint32_t>((mixed ^ (mixed >> 29)) >> 16);
  }
  [[nodiscard]] std::uint64_t scan() const noexcept { return scan_; }
  [[nodiscard]] const Match& match() const noexcept { return match_; }
  // The alignment in use: old position minus new position of the last entry.
  [[nodiscard]] std::int64_t offset() const noexcept { return last_offset_; }

  // The match at scan(); requires due() == Due::search.
  void take(const Match& match) noexcept {
    match_ = match;
    count_old_score_to(scan_ + match_.length);
    if ((match_.length == old_score_ && match_.length != 0) || match_.length > old_score_ + slack_) {
      if (match_.length != old_score_) {
        due_ = Due::entry;
      } else {
        next_outer_iteration();
      }
      return;
    }
    if (old_matches_at(scan_)) --old_score_;
    ++scan_;
    due_ = scan_ < new_.size() ? Due::search : Due::entry;
  }

  // Requires due() == Due::entry.
  void entry_written() noexcept {
    last_offset_ = static_cast<std::int64_t>(match_.position) - static_cast<std::int64_t>(scan_);
    next_outer_iteration();
  }

 private:
  void next_outer_iteration() noexcept {
    if (scan_ < new_.size()) {
      begin_outer_iteration();
    } else {
      due_ = Due::done;
    }
  }

  void begin_outer_iteration() noexcept {
    old_score_ = 0;
    scan_ += match_.length;
    score_end_ = scan_;
    // A match that reaches the end leaves the final entry due at once.
    due_ = scan_ < new_.size() ? Due::search : Due::entry;
  }

  // Old read with the previous match's alignment at new position `position`;
  // the old index is never negative there.
  [[nodiscard]] bool old_matches_at(std::uint64_t position) const noexcept {
    const auto aligned = static_cast<std::int64_t>(position) + last_offset_;
    return aligned < static_cast<std::int64_t>(old_.size()) &&
           old_[static_cast<std::size_t>(aligned)] == new_[position];
  }

  // Counts the positions [score_end, end) where old_matches_at holds.
  void count_old_score_to(std::uint64_t end) noexcept {
    if (end <= score_end_) return;
    const std::int64_t aligned_limit = static_cast<std::int64_t>(old_.size()) - last_offset_;
    const std::uint64_t limit = aligned_limit <= 0 ? 0 : std::min(end, static_cast<std::uint64_t>(aligned_limit));
    if (limit > score_end_) {
      const auto aligned = static_cast<std::size_t>(static_cast<std::int64_t>(score_end_) + last_offset_);
      old_score_ += equal_byte_count(old_.data() + aligned, new_.data() + score_end_, limit - score_end_);
    }
    score_end_ = end;
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  std::uint64_t scan_ = 0;
  std::uint64_t score_end_ = 0;
  std::uint64_t old_score_ = 0;
  std::int64_t last_offset_ = 0;
  std::uint64_t slack_ = kMatchSlack;
  Match match_;
  Due due_ = Due::done;
};

}  // namespace bindelta
