#include "diff/compact_cover.h"

#include <algorithm>
#include <bit>

#include "diff/byte_words.h"

namespace bindelta {
namespace {

// The running saving of an alignment over literals, one byte at a time
// forward from `old_at` / `new_at`, or backward from the bytes before them;
// the length where it peaks, 0 when it never rises above 0.
constexpr std::int64_t kGiveUpBytes = 2048;

struct Reach {
  std::uint64_t length = 0;
  std::int64_t saving = 0;  // at that length
};

// Eight agreeing bytes at once: inside them the saving only rises, so only
// the last of them can be a first best length, and the give-up test below
// cannot fire.
bool eight_agree(const std::uint8_t* old_at, const std::uint8_t* new_at, std::uint64_t i, bool backward) noexcept {
  return backward ? load_word(old_at - i - 8) == load_word(new_at - i - 8)
                  : load_word(old_at + i) == load_word(new_at + i);
}

Reach cheapest_reach(const std::uint8_t* old_at, const std::uint8_t* new_at, std::uint64_t limit, bool backward,
                     const CoverCosts& costs) noexcept {
  const std::int64_t gain = costs.literal_byte - costs.equal_add_byte;
  const std::int64_t loss = costs.unequal_add_byte - costs.literal_byte;
  std::int64_t saving = 0;
  std::int64_t best = 0;
  std::uint64_t reach = 0;
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (limit - i >= 8 && eight_agree(old_at, new_at, i, backward)) {
      saving += 8 * gain;
      i += 7;
      if (saving > best) {
        best = saving;
        reach = i + 1;
      }
      continue;
    }
    const bool equal = backward ? *(old_at - 1 - i) == *(new_at - 1 - i) : old_at[i] == new_at[i];
    saving += equal ? gain : -loss;
    if (saving > best) {
      best = saving;
      reach = i + 1;
    }
    // So far below the best that only a long run of agreeing bytes would
    // win it back: the alignment has lost its way, and the search stops
    // rather than walk the rest of a long gap.
    if (best - saving > gain * kGiveUpBytes) break;
  }
  return {reach, best};
}

}  // namespace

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
  return cheapest_reach(old.data() + match.position, new_bytes.data() + scan, limit, false, costs).saving >
         entry_cost(offset_change, costs);
}

Extension cover_extension(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                          const EntryWriter& writer, std::uint64_t scan, const Match& match,
                          const CoverCosts& costs) noexcept {
  const std::uint64_t last_scan = writer.last_scan();
  const std::uint64_t last_pos = writer.last_pos();
  Extension extension;
  extension.forward = cheapest_reach(old.data() + last_pos, new_bytes.data() + last_scan,
                                     std::min(scan - last_scan, old.size() - last_pos), false, costs)
                          .length;
  if (scan < new_bytes.size()) {
    extension.backward = cheapest_reach(old.data() + match.position, new_bytes.data() + scan,
                                        std::min(scan - last_scan, match.position), true, costs)
                             .length;
  }
  return extension;
}

}  // namespace bindelta
