#include "diff/difference_search.h"

#include <algorithm>
#include <cstring>

#include "diff/patch_format.h"
#include "diff/suffix_sort.h"
#include "files/buffers.h"

namespace bindelta {
namespace {

// A match that agrees with the alignment in use must be longer than the
// bytes that alignment already matches by more than this to start an entry.
constexpr std::uint64_t kMatchSlack = 8;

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
  return length == 0 ? 0 : std::memcmp(a.data(), b.data(), length);
}

struct Extension {
  std::uint64_t forward = 0;   // from the previous match: the add length
  std::uint64_t backward = 0;  // back from the new match
};

template <class Index>
class PatchSearch {
 public:
  PatchSearch(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
              std::span<const std::uint8_t> new_bytes, ByteSink& sink) noexcept
      : suffixes_(suffixes), old_(old), new_(new_bytes), sink_(sink) {}

  IoStatus run() noexcept {
    const std::uint64_t m = new_.size();
    while (scan_ < m) {
      std::uint64_t old_score = 0;
      scan_ += match_.length;
      std::uint64_t score_end = scan_;
      while (scan_ < m) {
        match_ = find_match(suffixes_, old_, new_, scan_);
        for (; score_end < scan_ + match_.length; ++score_end) {
          if (old_matches_at(score_end)) ++old_score;
        }
        if ((match_.length == old_score && match_.length != 0) ||
            match_.length > old_score + kMatchSlack) {
          break;
        }
        if (old_matches_at(scan_)) --old_score;
        ++scan_;
      }
      if (match_.length != old_score || scan_ == m) {
        if (auto written = emit(); !written) return written;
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

  // The length from (last_scan, last_pos) whose score 2 x matches - length
  // is the first to reach the highest value.
  [[nodiscard]] std::uint64_t extend_forward() const noexcept {
    std::int64_t score = 0;
    std::int64_t best = 0;
    std::uint64_t length = 0;
    for (std::uint64_t i = 0; last_scan_ + i < scan_ && last_pos_ + i < old_.size();) {
      if (old_[last_pos_ + i] == new_[last_scan_ + i]) ++score;
      ++i;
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
    if (scan_ >= new_.size()) return 0;
    std::int64_t score = 0;
    std::int64_t best = 0;
    std::uint64_t length = 0;
    for (std::uint64_t i = 1; scan_ >= last_scan_ + i && match_.position >= i; ++i) {
      if (old_[match_.position - i] == new_[scan_ - i]) ++score;
      if (2 * score - static_cast<std::int64_t>(i) > 2 * best - static_cast<std::int64_t>(length)) {
        best = score;
        length = i;
      }
    }
    return length;
  }

  // Where both extensions cover the same new bytes, picks the split point
  // that favours the forward alignment most. The running score is a 32-bit
  // counter that wraps like the one of the method.
  void resolve_overlap(Extension& extension) const noexcept {
    if (last_scan_ + extension.forward <= scan_ - extension.backward) return;
    const std::uint64_t overlap = (last_scan_ + extension.forward) - (scan_ - extension.backward);
    std::int32_t score = 0;
    std::int32_t best = 0;
    std::uint64_t shift = 0;
    for (std::uint64_t i = 0; i < overlap; ++i) {
      const std::uint8_t byte = new_[scan_ - extension.backward + i];
      if (byte == old_[last_pos_ + extension.forward - overlap + i]) {
        score = static_cast<std::int32_t>(static_cast<std::uint32_t>(score) + 1U);
      }
      if (byte == old_[match_.position - extension.backward + i]) {
        score = static_cast<std::int32_t>(static_cast<std::uint32_t>(score) - 1U);
      }
      if (score > best) {
        best = score;
        shift = i + 1;
      }
    }
    extension.forward = extension.forward - overlap + shift;
    extension.backward -= shift;
  }

  // One entry for everything between the previous match and this one.
  IoStatus emit() noexcept {
    Extension extension{extend_forward(), extend_backward()};
    resolve_overlap(extension);
    const std::uint64_t copy_begin = last_scan_ + extension.forward;
    const std::uint64_t copy_end = scan_ - extension.backward;
    const std::uint64_t next_pos = match_.position - extension.backward;
    const ControlEntry entry{
        extension.forward, copy_end - copy_begin,
        static_cast<std::int64_t>(next_pos - (last_pos_ + extension.forward))};

    const ControlBlock block = encode_control(entry);
    if (auto written = sink_.write_all(block); !written) return written;
    if (auto written = write_add_bytes(extension.forward); !written) return written;
    if (auto written = sink_.write_all(new_.subspan(copy_begin, copy_end - copy_begin)); !written) {
      return written;
    }
    last_scan_ = copy_end;
    last_pos_ = next_pos;
    last_offset_ = static_cast<std::int64_t>(match_.position) - static_cast<std::int64_t>(scan_);
    return {};
  }

  IoStatus write_add_bytes(std::uint64_t length) noexcept {
    if (auto reserved = add_buffer_.reserve(length); !reserved) return reserved;
    std::uint8_t* bytes = add_buffer_.data();
    for (std::uint64_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<std::uint8_t>(new_[last_scan_ + i] - old_[last_pos_ + i]);
    }
    return sink_.write_all({bytes, static_cast<std::size_t>(length)});
  }

  std::span<const Index> suffixes_;
  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  ByteSink& sink_;
  ByteBuffer add_buffer_;  // reused; grows to the largest add length

  std::uint64_t scan_ = 0;
  Match match_;
  std::uint64_t last_scan_ = 0;
  std::uint64_t last_pos_ = 0;
  std::int64_t last_offset_ = 0;
};

}  // namespace

template <class Index>
Match find_match(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                 std::span<const std::uint8_t> new_bytes, std::uint64_t scan) noexcept {
  const std::span<const std::uint8_t> target = new_bytes.subspan(scan);
  const auto suffix_at = [&](std::size_t slot) {
    return static_cast<std::uint64_t>(suffixes[slot]);
  };
  std::size_t first = 0;
  std::size_t count = suffixes.size();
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
  if (low_length > high_length) return {low, low_length};
  return {high, high_length};
}

template <class Index>
IoStatus write_patch_stream_with(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                                 std::span<const std::uint8_t> new_bytes, ByteSink& sink) noexcept {
  return PatchSearch<Index>(suffixes, old, new_bytes, sink).run();
}

IoStatus write_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                            ByteSink& sink) noexcept {
  auto arrays = sort_suffixes(old);
  if (!arrays) return std::unexpected(arrays.error());
  return write_patch_stream_with<std::int64_t>(arrays->suffixes.span(), old, new_bytes, sink);
}

template Match find_match<std::int32_t>(std::span<const std::int32_t>, std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>, std::uint64_t) noexcept;
template Match find_match<std::int64_t>(std::span<const std::int64_t>, std::span<const std::uint8_t>,
                                        std::span<const std::uint8_t>, std::uint64_t) noexcept;
template IoStatus write_patch_stream_with<std::int32_t>(std::span<const std::int32_t>,
                                                        std::span<const std::uint8_t>,
                                                        std::span<const std::uint8_t>,
                                                        ByteSink&) noexcept;
template IoStatus write_patch_stream_with<std::int64_t>(std::span<const std::int64_t>,
                                                        std::span<const std::uint8_t>,
                                                        std::span<const std::uint8_t>,
                                                        ByteSink&) noexcept;

}  // namespace bindelta
