/*
 * Walks the new bytes and cuts them into patch entries. At each position it tries, the scan loop
 * looks up a match in the sorted suffixes and weighs its length against how many of the same bytes
 * the previous entry's alignment already gets right. An entry is written only when the match wins
 * clearly or the new bytes end, and the two extensions then claim bytes between neighbouring
 * matches. Scan position, match and offset carry over between rounds, so a search object serves a
 * single run.
 */
#include "diff/reference/plain_search.h"

#include <algorithm>
#include <cstring>

#include "diff/entry_writer.h"
#include "diff/reference/prefix_doubling_sort.h"
#include "diff/scan_walker.h"

namespace bindelta::reference {
namespace {

std::uint64_t common_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t length = 0;
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

// memcmp over the shorter of the two lengths; equal when one is a prefix of
// the other.
int compare_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t length = std::min(a.size(), b.size());
  // An empty span may hold a null pointer, which memcmp must not be given even for length 0.
  return length == 0 ? 0 : std::memcmp(a.data(), b.data(), length);
}

template <class Index>
class PatchSearch {
 public:
  PatchSearch(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
              std::span<const std::uint8_t> new_bytes, ByteSink& sink) noexcept
      : suffixes_(suffixes), old_(old), new_(new_bytes), writer_(old, new_bytes, sink) {}

  IoStatus run() noexcept {
    const std::uint64_t m = new_.size();
    while (scan_ < m) {
      std::uint64_t old_score = 0;
      // Steps over the match that ended the last round, whether or not it was written as an entry.
      scan_ += match_.length;
      std::uint64_t score_end = scan_;
      while (scan_ < m) {
        match_ = find_match(suffixes_, old_, new_, scan_);
        // score_end only moves forward, so each new byte is added to old_score at most once per
        // round, however far successive matches overlap.
        for (; score_end < scan_ + match_.length; ++score_end) {
          if (old_matches_at(score_end)) ++old_score;
        }
        // With 20 matched bytes and a score of 20 the previous alignment does equally well, so the
        // loop stops without an entry and the next round skips those 20 bytes.
        if ((match_.length == old_score && match_.length != 0) || match_.length > old_score + kMatchSlack) {
          break;
        }
        // The byte at scan_ leaves the counted stretch, which then starts one position later.
        if (old_matches_at(scan_)) --old_score;
        ++scan_;
      }
      // Reaching the end forces an entry even on equal scores, as the bytes since the last entry
      // would otherwise be lost.
      if (match_.length != old_score || scan_ == m) {
        BD_RETURN_IF_ERROR(emit());
      }
    }
    return {};
  }

 private:
  // Whether old, read with the alignment of the previous match, has new's
  // byte at new position `position`. The old index is never negative there.
  [[nodiscard]] bool old_matches_at(std::uint64_t position) const noexcept {
    const auto aligned = static_cast<std::int64_t>(position) + last_offset_;
    return aligned < static_cast<std::int64_t>(old_.size()) &&
           old_[static_cast<std::size_t>(aligned)] == new_[position];
  }

  // The length from the previous entry's end whose score 2 x matches - length
  // is the first to reach the highest value.
  [[nodiscard]] std::uint64_t extend_forward() const noexcept {
    const std::uint64_t last_scan = writer_.last_scan();
    const std::uint64_t last_pos = writer_.last_pos();
    std::int64_t score = 0;
    std::int64_t best = 0;
    std::uint64_t length = 0;
    for (std::uint64_t i = 0; last_scan + i < scan_ && last_pos + i < old_.size();) {
      if (old_[last_pos + i] == new_[last_scan + i]) ++score;
      ++i;
      // The strict comparison keeps the shorter length on a tie. For match, match, miss, match,
      // match the values are 1, 2, 1, 2, 3, so length goes from 2 straight to 5.
      if (2 * score - static_cast<std::int64_t>(i) > 2 * best - static_cast<std::int64_t>(length)) {
        best = score;
        length = i;
      }
    }
    return length;
  }

  // The same, backwards from (scan, match position), never reaching before
  // last_scan or the start of old.
  [[nodiscard]] std::uint64_t extend_backward() const noexcept {
    // At the end of new there is no match at scan_ to extend; match_ is left from an earlier
    // position.
    if (scan_ >= new_.size()) return 0;
    std::int64_t score = 0;
    std::int64_t best = 0;
    std::uint64_t length = 0;
    // Both bounds are written as sums or direct comparisons because unsigned subtraction would
    // wrap below zero.
    for (std::uint64_t i = 1; scan_ >= writer_.last_scan() + i && match_.position >= i; ++i) {
      if (old_[match_.position - i] == new_[scan_ - i]) ++score;
      if (2 * score - static_cast<std::int64_t>(i) > 2 * best - static_cast<std::int64_t>(length)) {
        best = score;
        length = i;
      }
    }
    return length;
  }

  // One entry for everything between the previous match and this one.
  IoStatus emit() noexcept {
    BD_RETURN_IF_ERROR(writer_.write(scan_, match_, Extension{extend_forward(), extend_backward()}));
    // A match at old 500 for new 300 gives 200, so new 310 is next compared with old 510.
    last_offset_ = static_cast<std::int64_t>(match_.position) - static_cast<std::int64_t>(scan_);
    return {};
  }

  std::span<const Index> suffixes_;
  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  EntryWriter writer_;

  std::uint64_t scan_ = 0;
  Match match_;
  std::int64_t last_offset_ = 0;
};

}  // namespace

template <class Index>
Match find_match(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                 std::span<const std::uint8_t> new_bytes, std::uint64_t scan) noexcept {
  const std::span<const std::uint8_t> target = new_bytes.subspan(scan);
  const auto suffix_at = [&](std::size_t slot) { return static_cast<std::uint64_t>(suffixes[slot]); };
  std::size_t first = 0;
  std::size_t count = suffixes.size();
  // Both branches keep slot mid in the range, so the two slots left at the end are the neighbours
  // around the target. Below three slots mid would be 0 and the range could stop shrinking.
  while (count >= 3) {
    const std::size_t mid = (count - 1) / 2;
    if (compare_prefix(old.subspan(suffix_at(first + mid)), target) < 0) {
      first += mid;
      count -= mid;
    } else {
      count = mid + 1;
    }
  }
  const std::uint64_t low = suffix_at(first);
  const std::uint64_t high = suffix_at(first + count - 1);
  const std::uint64_t low_length = common_prefix(old.subspan(low), target);
  const std::uint64_t high_length = common_prefix(old.subspan(high), target);
  // On equal lengths the higher slot wins; this choice decides the match position and so the
  // stream's content.
  if (low_length > high_length) return {low, low_length};
  return {high, high_length};
}

template <class Index>
IoStatus write_patch_stream(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                            std::span<const std::uint8_t> new_bytes, ByteSink& sink) noexcept {
  return PatchSearch<Index>(suffixes, old, new_bytes, sink).run();
}

IoStatus write_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                            ByteSink& sink) noexcept {
  // The search only views the suffixes, so arrays has to stay alive until it returns.
  BD_TRY(arrays, sort_suffixes(old));
  return write_patch_stream<std::int64_t>(arrays->suffixes.span(), old, new_bytes, sink);
}

// The template bodies are in this source file, so other sources can link only the index types
// instantiated here.
template Match find_match<std::int32_t>(std::span<const std::int32_t>, std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>, std::uint64_t) noexcept;
template Match find_match<std::int64_t>(std::span<const std::int64_t>, std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>, std::uint64_t) noexcept;
template IoStatus write_patch_stream<std::int32_t>(std::span<const std::int32_t>, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, ByteSink&) noexcept;
template IoStatus write_patch_stream<std::int64_t>(std::span<const std::int64_t>, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, ByteSink&) noexcept;

}  // namespace bindelta::reference
