#include "diff/fast_search.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "diff/byte_words.h"
#include "diff/fast_suffix_sort.h"
#include "diff/lookahead_search.h"
#include "diff/match_finder.h"
#include "diff/patch_format.h"
#include "diff/scan_walker.h"
#include "files/buffers.h"

namespace bindelta {
namespace {

// New bytes are let go behind the scan in steps of this many.
constexpr std::uint64_t kReleaseStride = std::uint64_t{2} << 20;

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

// Forward from old[old_at] and new[new_at] over at most `limit` bytes.
std::uint64_t extend_forward(const std::uint8_t* old_at, const std::uint8_t* new_at, std::uint64_t limit) noexcept {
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

// Backward from just before old_end and new_end over at most `limit` bytes.
std::uint64_t extend_backward(const std::uint8_t* old_end, const std::uint8_t* new_end, std::uint64_t limit) noexcept {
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

struct Extension {
  std::uint64_t forward = 0;   // from the previous match: the add length
  std::uint64_t backward = 0;  // back from the new match
};

// Emits entries as write_patch_stream_with does; only the searching differs.
template <class Index>
class FastPatchSearch {
 public:
  FastPatchSearch(const MatchFinder<Index>& finder, LookaheadSearch<Index>* lookahead, ByteSink& sink,
                  NewBytesReleaser* releaser) noexcept
      : finder_(finder),
        lookahead_(lookahead),
        old_(finder.old_bytes()),
        new_(finder.new_bytes()),
        sink_(sink),
        releaser_(releaser) {}

  IoStatus run() noexcept {
    ScanWalker walker(old_, new_);
    for (;;) {
      switch (walker.due()) {
        case ScanWalker::Due::search:
          walker.take(lookahead_ != nullptr ? lookahead_->at(walker) : finder_.find(walker.scan(), &cache_));
          break;
        case ScanWalker::Due::entry:
          if (auto written = emit(walker.scan(), walker.match()); !written) return written;
          walker.entry_written();
          break;
        case ScanWalker::Due::done:
          return {};
      }
    }
  }

 private:
  [[nodiscard]] Extension extend(std::uint64_t scan, const Match& match) const noexcept {
    Extension extension;
    extension.forward = extend_forward(old_.data() + last_pos_, new_.data() + last_scan_,
                                       std::min(scan - last_scan_, old_.size() - last_pos_));
    if (scan < new_.size()) {
      extension.backward = extend_backward(old_.data() + match.position, new_.data() + scan,
                                           std::min(scan - last_scan_, match.position));
    }
    return extension;
  }

  // Where both extensions cover the same new bytes, picks the split point
  // that favours the forward alignment most, with the wrapping 32-bit score
  // of the method.
  void resolve_overlap(std::uint64_t scan, const Match& match, Extension& extension) const noexcept {
    if (last_scan_ + extension.forward <= scan - extension.backward) return;
    const std::uint64_t overlap = (last_scan_ + extension.forward) - (scan - extension.backward);
    std::int32_t score = 0;
    std::int32_t best = 0;
    std::uint64_t shift = 0;
    for (std::uint64_t i = 0; i < overlap; ++i) {
      const std::uint8_t byte = new_[scan - extension.backward + i];
      if (byte == old_[last_pos_ + extension.forward - overlap + i]) {
        score = static_cast<std::int32_t>(static_cast<std::uint32_t>(score) + 1U);
      }
      if (byte == old_[match.position - extension.backward + i]) {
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

  IoStatus emit(std::uint64_t scan, const Match& match) noexcept {
    Extension extension = extend(scan, match);
    resolve_overlap(scan, match, extension);
    const std::uint64_t copy_begin = last_scan_ + extension.forward;
    const std::uint64_t copy_end = scan - extension.backward;
    const std::uint64_t next_pos = match.position - extension.backward;
    const ControlEntry entry{extension.forward, copy_end - copy_begin,
                             static_cast<std::int64_t>(next_pos - (last_pos_ + extension.forward))};

    const ControlBlock block = encode_control(entry);
    if (auto written = sink_.write_all(block); !written) return written;
    if (auto written = write_add_bytes(extension.forward); !written) return written;
    if (auto written = sink_.write_all(new_.subspan(copy_begin, copy_end - copy_begin)); !written) {
      return written;
    }
    last_scan_ = copy_end;
    last_pos_ = next_pos;
    // The scan reads no new byte behind last_scan again.
    if (releaser_ != nullptr && last_scan_ - released_ >= kReleaseStride) {
      releaser_->release(released_, last_scan_);
      released_ = last_scan_;
    }
    return {};
  }

  IoStatus write_add_bytes(std::uint64_t length) noexcept {
    if (auto reserved = add_buffer_.reserve(length); !reserved) return reserved;
    std::uint8_t* bytes = add_buffer_.data();
    const std::uint8_t* new_from = new_.data() + last_scan_;
    const std::uint8_t* old_from = old_.data() + last_pos_;
    for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(new_from[i] - old_from[i]);
    return sink_.write_all({bytes, static_cast<std::size_t>(length)});
  }

  const MatchFinder<Index>& finder_;
  LookaheadSearch<Index>* lookahead_;
  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  ByteSink& sink_;
  ByteBuffer add_buffer_;  // reused; grows to the largest add length
  AgreementCache cache_;
  NewBytesReleaser* releaser_;
  std::uint64_t released_ = 0;  // new bytes before this are let go
  std::uint64_t last_scan_ = 0;
  std::uint64_t last_pos_ = 0;
};

unsigned worker_threads(const FastSearchOptions& options, std::uint64_t new_size) noexcept {
  if (new_size < options.min_new_bytes_for_threads) return 0;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::min(std::max(std::thread::hardware_concurrency(), 1U), FastSearchOptions::kThreadCap);
  return threads - 1;
}

}  // namespace

template <class Index>
IoStatus write_patch_stream_fast_with(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                                      std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                                      const FastSearchOptions& options) noexcept {
  auto finder = MatchFinder<Index>::create(suffixes, old, new_bytes, options.releaser);
  if (!finder) return std::unexpected(finder.error());
  std::unique_ptr<LookaheadSearch<Index>> lookahead;
  if (!old.empty() && new_bytes.size() >= options.min_new_bytes_for_lanes) {
    LookaheadOptions lanes;
    lanes.workers = worker_threads(options, new_bytes.size());
    if (options.chunk_positions != 0) lanes.chunk_positions = options.chunk_positions;
    // Null when its memory cannot be had: then every position is searched
    // when the scan reaches it.
    lookahead = LookaheadSearch<Index>::create(*finder, lanes);
  }
  return FastPatchSearch<Index>(*finder, lookahead.get(), sink, options.releaser).run();
}

IoStatus write_patch_stream_fast(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                 ByteSink& sink, const FastSearchOptions& options) noexcept {
  if (fits_32bit_indices(old.size())) {
    auto suffixes = build_suffix_array32(old);
    if (!suffixes) return std::unexpected(suffixes.error());
    return write_patch_stream_fast_with<std::int32_t>(suffixes->span(), old, new_bytes, sink, options);
  }
  auto suffixes = build_suffix_array64(old);
  if (!suffixes) return std::unexpected(suffixes.error());
  return write_patch_stream_fast_with<std::int64_t>(suffixes->span(), old, new_bytes, sink, options);
}

template IoStatus write_patch_stream_fast_with<std::int32_t>(std::span<const std::int32_t>,
                                                             std::span<const std::uint8_t>,
                                                             std::span<const std::uint8_t>, ByteSink&,
                                                             const FastSearchOptions&) noexcept;
template IoStatus write_patch_stream_fast_with<std::int64_t>(std::span<const std::int64_t>,
                                                             std::span<const std::uint8_t>,
                                                             std::span<const std::uint8_t>, ByteSink&,
                                                             const FastSearchOptions&) noexcept;

}  // namespace bindelta
