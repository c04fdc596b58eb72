#include "diff/compact_cover.h"

#include <algorithm>
#include <bit>

#include "diff/byte_words.h"

namespace bindelta {
namespace {

// So far below the best that only a long run of agreeing bytes would win
// it back: the alignment has lost its way, and the walk stops rather than
// cross the rest of a long gap.
constexpr std::int64_t kGiveUpBytes = 2048;

// A walk's score under its rule, a byte or a block of eight bytes at a
// time. A block is taken whole unless it holds a difference and might
// either reach a new best or fall to where the walk gives up: inside a
// block of agreeing bytes the score only rises, so only its last byte can
// be a first best length, and nothing inside the other blocks can change
// the reach.
class Scorer {
 public:
  Scorer(const ReachRule& rule, ReachScore& walked) noexcept : rule_(rule), walked_(walked) {}

  [[nodiscard]] bool needs_bytes(std::uint64_t difference) const noexcept {
    return difference != 0 && (walked_.score + 8 * rule_.gain > walked_.best.score ||
                               walked_.best.score - walked_.score + 8 * rule_.loss > rule_.give_up);
  }
  // The block whose XOR is `difference`, `length` the length after it.
  void add_block(std::uint64_t difference, std::uint64_t length) noexcept {
    const auto equal = static_cast<std::int64_t>(zero_byte_count(difference));
    add(rule_.gain * equal - rule_.loss * (8 - equal), length);
  }
  // False once the walk gives up after this byte.
  [[nodiscard]] bool add_byte(bool equal, std::uint64_t length) noexcept {
    add(equal ? rule_.gain : -rule_.loss, length);
    return walked_.best.score - walked_.score <= rule_.give_up;
  }

 private:
  void add(std::int64_t change, std::uint64_t length) noexcept {
    walked_.score += change;
    if (walked_.score > walked_.best.score) walked_.best = {length, walked_.score};
  }

  const ReachRule& rule_;
  ReachScore& walked_;
};

// The bytes of length i + 1 of a walk, and the words of lengths i + 1 to
// i + 8.
struct Forward {
  const std::uint8_t* old_at;
  const std::uint8_t* new_at;
  [[nodiscard]] std::uint64_t difference(std::uint64_t i) const noexcept {
    return load_word(old_at + i) ^ load_word(new_at + i);
  }
  [[nodiscard]] bool agrees(std::uint64_t i) const noexcept { return old_at[i] == new_at[i]; }
};

struct Backward {
  const std::uint8_t* old_end;
  const std::uint8_t* new_end;
  [[nodiscard]] std::uint64_t difference(std::uint64_t i) const noexcept {
    return load_word(old_end - i - 8) ^ load_word(new_end - i - 8);
  }
  [[nodiscard]] bool agrees(std::uint64_t i) const noexcept { return *(old_end - 1 - i) == *(new_end - 1 - i); }
};

// Scores the lengths from + 1 to `to`; false once the walk gives up.
template <class Side>
bool walk(const Side& side, const ReachRule& rule, ReachScore& walked, std::uint64_t from, std::uint64_t to) noexcept {
  Scorer scorer(rule, walked);
  std::uint64_t i = from;
  for (; to - i >= 8; i += 8) {
    const std::uint64_t difference = side.difference(i);
    if (!scorer.needs_bytes(difference)) {
      scorer.add_block(difference, i + 8);
      continue;
    }
    for (std::uint64_t k = i; k < i + 8; ++k) {
      if (!scorer.add_byte(side.agrees(k), k + 1)) return false;
    }
  }
  for (; i < to; ++i) {
    if (!scorer.add_byte(side.agrees(i), i + 1)) return false;
  }
  return true;
}

}  // namespace

Reach forward_saving(const std::uint8_t* old_at, const std::uint8_t* new_at, std::uint64_t limit,
                     const ReachRule& rule) noexcept {
  ReachScore walked;
  walk(Forward{old_at, new_at}, rule, walked, 0, limit);
  return walked.best;
}

Reach backward_saving(const std::uint8_t* old_end, const std::uint8_t* new_end, std::uint64_t limit,
                      const ReachRule& rule) noexcept {
  ReachScore walked;
  walk(Backward{old_end, new_end}, rule, walked, 0, limit);
  return walked.best;
}

ForwardSaving::ForwardSaving(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                             std::uint64_t new_at, std::uint64_t old_at, const ReachRule& rule) noexcept
    : old_(old), new_(new_bytes), new_start_(new_at), old_start_(old_at), rule_(rule) {}

void ForwardSaving::advance_to(std::uint64_t to) noexcept {
  if (stopped_) return;
  std::uint64_t length = to - new_start_;
  const bool past_old = length > old_.size() - old_start_;
  if (past_old) length = old_.size() - old_start_;
  if (length > length_) {
    stopped_ = !walk(Forward{old_.data() + old_start_, new_.data() + new_start_}, rule_, walked_, length_, length);
    length_ = length;
  }
  stopped_ = stopped_ || past_old;
}

ReachRule cover_rule(const CoverCosts& costs) noexcept {
  const std::int64_t gain = costs.literal_byte - costs.equal_add_byte;
  return {gain, costs.unequal_add_byte - costs.literal_byte, gain * kGiveUpBytes};
}

std::int64_t add_saving(std::uint64_t equal, std::uint64_t length, const CoverCosts& costs) noexcept {
  const ReachRule rule = cover_rule(costs);
  return rule.gain * static_cast<std::int64_t>(equal) - rule.loss * static_cast<std::int64_t>(length - equal);
}

std::int64_t entry_cost(std::int64_t offset_change, const CoverCosts& costs) noexcept {
  const std::uint64_t magnitude =
      offset_change < 0 ? ~static_cast<std::uint64_t>(offset_change) + 1 : static_cast<std::uint64_t>(offset_change);
  const auto seek_bytes = static_cast<std::int64_t>((std::bit_width(magnitude) + 7) / 8);
  return costs.seek_byte * seek_bytes;
}

bool alignment_pays(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                    const EntryWriter& writer, std::uint64_t scan, const Match& match, std::uint64_t next_scan,
                    const CoverCosts& costs) noexcept {
  const std::uint64_t limit = std::min(next_scan - scan, old.size() - match.position);
  // Offsets of old and new positions below 2^63 each.
  const auto offset_change =
      (static_cast<std::int64_t>(match.position) - static_cast<std::int64_t>(scan)) -
      (static_cast<std::int64_t>(writer.last_pos()) - static_cast<std::int64_t>(writer.last_scan()));
  return forward_saving(old.data() + match.position, new_bytes.data() + scan, limit, cover_rule(costs)).score >
         entry_cost(offset_change, costs);
}

Extension cover_extension(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                          const EntryWriter& writer, std::uint64_t scan, const Match& match,
                          const CoverCosts& costs) noexcept {
  const ReachRule rule = cover_rule(costs);
  const std::uint64_t last_scan = writer.last_scan();
  const std::uint64_t last_pos = writer.last_pos();
  Extension extension;
  extension.forward = forward_saving(old.data() + last_pos, new_bytes.data() + last_scan,
                                     std::min(scan - last_scan, old.size() - last_pos), rule)
                          .length;
  // The final entry has no match to reach back from.
  if (scan < new_bytes.size()) {
    extension.backward = backward_saving(old.data() + match.position, new_bytes.data() + scan,
                                         std::min(scan - last_scan, match.position), rule)
                             .length;
  }
  return extension;
}

}  // namespace bindelta
