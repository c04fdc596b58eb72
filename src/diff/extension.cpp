#include "diff/extension.h"

#include <algorithm>

#include "diff/byte_words.h"

namespace bindelta {
namespace {

// The extensions score a length i by 2 x (bytes that match among the first
// i) - i and keep the first length that reaches the highest score. On
// words: a block of eight matching bytes raises the score by 8, ending on a
// new best when that beats the best so far; a block that cannot reach the
// best even if all of it matched only adds its matches.
class ExtensionScore {
 public:
  void add_block(std::uint64_t difference, std::uint64_t length_after) noexcept {
    const std::int64_t now = score(length_after - 8);
    if (difference == 0) {
      matches_ += 8;
      if (now + 8 > best_) {
        best_ = now + 8;
        length_ = length_after;
      }
    } else {
      matches_ += static_cast<std::int64_t>(zero_byte_count(difference));
    }
  }
  // Whether a block needs its bytes taken one by one: it holds a
  // difference and might still reach a new best.
  [[nodiscard]] bool needs_bytes(std::uint64_t difference, std::uint64_t length_before) const noexcept {
    return difference != 0 && score(length_before) + 8 > best_;
  }
  void add_byte(bool equal, std::uint64_t length_after) noexcept {
    if (equal) ++matches_;
    if (score(length_after) > best_) {
      best_ = score(length_after);
      length_ = length_after;
    }
  }
  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }

 private:
  [[nodiscard]] std::int64_t score(std::uint64_t length) const noexcept {
    return 2 * matches_ - static_cast<std::int64_t>(length);
  }

  std::int64_t matches_ = 0;
  std::int64_t best_ = 0;  // the score of length_
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t forward_reach(const std::uint8_t* old_at, const std::uint8_t* new_at, std::uint64_t limit) noexcept {
  ExtensionScore extension;
  std::uint64_t i = 0;
  for (; limit - i >= 8; i += 8) {
    const std::uint64_t difference = load_word(old_at + i) ^ load_word(new_at + i);
    if (!extension.needs_bytes(difference, i)) {
      extension.add_block(difference, i + 8);
      continue;
    }
    for (std::uint64_t k = i; k < i + 8; ++k) extension.add_byte(old_at[k] == new_at[k], k + 1);
  }
  for (; i < limit; ++i) extension.add_byte(old_at[i] == new_at[i], i + 1);
  return extension.length();
}

std::uint64_t backward_reach(const std::uint8_t* old_end, const std::uint8_t* new_end, std::uint64_t limit) noexcept {
  ExtensionScore extension;
  std::uint64_t i = 0;
  for (; limit - i >= 8; i += 8) {
    const std::uint64_t difference = load_word(old_end - i - 8) ^ load_word(new_end - i - 8);
    if (!extension.needs_bytes(difference, i)) {
      extension.add_block(difference, i + 8);
      continue;
    }
    for (std::uint64_t k = i + 1; k <= i + 8; ++k) extension.add_byte(*(old_end - k) == *(new_end - k), k);
  }
  for (++i; i <= limit; ++i) extension.add_byte(*(old_end - i) == *(new_end - i), i);
  return extension.length();
}

Extension extension_before(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                           const EntryWriter& writer, std::uint64_t scan, const Match& match) noexcept {
  const std::uint64_t last_scan = writer.last_scan();
  const std::uint64_t last_pos = writer.last_pos();
  Extension extension;
  extension.forward = forward_reach(old.data() + last_pos, new_bytes.data() + last_scan,
                                    std::min(scan - last_scan, old.size() - last_pos));
  // The final entry has no match to reach back from.
  if (scan < new_bytes.size()) {
    extension.backward = backward_reach(old.data() + match.position, new_bytes.data() + scan,
                                        std::min(scan - last_scan, match.position));
  }
  return extension;
}

}  // namespace bindelta
