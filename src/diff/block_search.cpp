#include "diff/block_search.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "diff/block_match.h"
#include "diff/byte_words.h"
#include "diff/compact_cover.h"
#include "format/control_block.h"

namespace bindelta {
namespace {

constexpr std::uint64_t kCheckpointBytes = std::uint64_t{256} << 10;
// An alignment that has fallen this many equal bytes' worth below its best
// saving has lost its way: its reach is where the best was.
constexpr std::int64_t kGiveUpBytes = 2048;
constexpr std::int64_t kLost = std::numeric_limits<std::int64_t>::min() / 4;

// The running saving over literals of one alignment, forward from a start:
// `gain` for each byte its add bytes get right, `loss` for each they get
// wrong. Advanced in steps, so that the reach into a gap and the saving over
// a whole stretch come from one pass.
class AlignmentReach {
 public:
  AlignmentReach(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, std::uint64_t new_at,
                 std::uint64_t old_at, const CoverCosts& costs) noexcept
      : old_(old),
        new_(new_bytes),
        start_(new_at),
        at_(new_at),
        old_start_(old_at),
        gain_(costs.literal_byte - costs.equal_add_byte),
        loss_(costs.unequal_add_byte - costs.literal_byte) {}

  // Counts the new bytes before `to`, as far as old lasts and the
  // alignment has not lost its way.
  void advance_to(std::uint64_t to) noexcept {
    const std::uint64_t old_end = old_start_ + (to - start_);
    if (old_end > old_.size()) {
      to = start_ + (old_.size() - old_start_);
      ended_ = true;
    }
    while (at_ < to && !lost()) {
      const std::uint8_t* new_at = new_.data() + at_;
      const std::uint8_t* old_at = old_.data() + old_start_ + (at_ - start_);
      if (to - at_ >= 8 && load_word(new_at) == load_word(old_at)) {
        count(true, 8);
        continue;
      }
      count(*new_at == *old_at, 1);
    }
  }

  // The saving at the end of what was counted; kLost once the alignment
  // cannot reach there.
  [[nodiscard]] std::int64_t saving() const noexcept { return lost() || ended_ ? kLost : saving_; }
  // The best saving of any length so far, and that length.
  [[nodiscard]] std::int64_t best() const noexcept { return best_; }
  [[nodiscard]] std::uint64_t best_length() const noexcept { return best_end_ - start_; }

 private:
  [[nodiscard]] bool lost() const noexcept { return best_ - saving_ > gain_ * kGiveUpBytes; }
  void count(bool equal, std::uint64_t bytes) noexcept {
    saving_ += equal ? gain_ * static_cast<std::int64_t>(bytes) : -loss_;
    at_ += bytes;
    if (saving_ > best_) {
      best_ = saving_;
      best_end_ = at_;
    }
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  std::uint64_t start_;
  std::uint64_t at_;
  std::uint64_t old_start_;
  std::int64_t gain_;
  std::int64_t loss_;
  std::int64_t saving_ = 0;
  std::int64_t best_ = 0;
  std::uint64_t best_end_ = start_;
  bool ended_ = false;
};

struct Reach {
  std::uint64_t length = 0;
  std::int64_t saving = 0;
};

// How far back from new[new_at] and old[old_at] an alignment pays, within
// `limit` bytes.
Reach backward_reach(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, std::uint64_t new_at,
                     std::uint64_t old_at, std::uint64_t limit, const CoverCosts& costs) noexcept {
  const std::int64_t gain = costs.literal_byte - costs.equal_add_byte;
  const std::int64_t loss = costs.unequal_add_byte - costs.literal_byte;
  limit = std::min(limit, old_at);
  Reach best;
  std::int64_t saving = 0;
  for (std::uint64_t i = 1; i <= limit && best.saving - saving <= gain * kGiveUpBytes; ++i) {
    saving += new_bytes[new_at - i] == old[old_at - i] ? gain : -loss;
    if (saving > best.saving) best = {i, saving};
  }
  return best;
}

// Writes entries of the format directly, streaming the add and literal
// bytes of long entries in pieces, with a checkpoint every 256 KiB of new
// bytes.
class SegmentWriter {
 public:
  SegmentWriter(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                const SearchOptions& options) noexcept
      : old_(old), new_(new_bytes), sink_(sink), releaser_(options.releaser), control_(options.control) {}

  // The entry of the alignment new[new_at, new_at + length) on
  // old[old_at, ...), the literal bytes up to `literal_end`, and the seek
  // to `next_old`.
  IoStatus write(std::uint64_t new_at, std::uint64_t old_at, std::uint64_t length, std::uint64_t literal_end,
                 std::uint64_t next_old) noexcept {
    const std::uint64_t copy_begin = new_at + length;
    const ControlEntry entry{length, literal_end - copy_begin,
                             static_cast<std::int64_t>(next_old) - static_cast<std::int64_t>(old_at + length)};
    BD_RETURN_IF_ERROR(sink_.write_all(encode_control(entry)));
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t piece = std::min<std::uint64_t>(length - done, buffer_.size());
      const std::uint8_t* new_from = new_.data() + new_at + done;
      const std::uint8_t* old_from = old_.data() + old_at + done;
      for (std::uint64_t i = 0; i < piece; ++i) buffer_[i] = static_cast<std::uint8_t>(new_from[i] - old_from[i]);
      BD_RETURN_IF_ERROR(sink_.write_all({buffer_.data(), static_cast<std::size_t>(piece)}));
      done += piece;
      BD_RETURN_IF_ERROR(passed(new_at + done));
    }
    for (std::uint64_t at = copy_begin; at < literal_end;) {
      const std::uint64_t piece = std::min<std::uint64_t>(literal_end - at, buffer_.size());
      BD_RETURN_IF_ERROR(sink_.write_all(new_.subspan(at, piece)));
      at += piece;
      BD_RETURN_IF_ERROR(passed(at));
    }
    if (releaser_ != nullptr && literal_end - released_ >= NewBytesReleaser::kStride) {
      releaser_->release(released_, literal_end);
      released_ = literal_end;
    }
    return {};
  }

 private:
  // The new bytes before `position` are written.
  IoStatus passed(std::uint64_t position) noexcept {
    if (control_ == nullptr || position < next_checkpoint_) return {};
    BD_RETURN_IF_ERROR(control_->checkpoint());
    control_->advance_to(position);
    next_checkpoint_ = position + kCheckpointBytes;
    return {};
  }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  ByteSink& sink_;
  NewBytesReleaser* releaser_;
  TaskControl* control_;
  std::uint64_t released_ = 0;
  std::uint64_t next_checkpoint_ = kCheckpointBytes;
  std::array<std::uint8_t, 16384> buffer_{};
};

// The alignment of the entry in the making: new[new_begin, end) on old
// from old_begin; the entry may still reach further.
struct Segment {
  std::uint64_t new_begin = 0;
  std::uint64_t old_begin = 0;
  std::uint64_t end = 0;

  [[nodiscard]] std::uint64_t old_end() const noexcept { return old_begin + (end - new_begin); }
  [[nodiscard]] std::int64_t offset() const noexcept {
    return static_cast<std::int64_t>(old_begin) - static_cast<std::int64_t>(new_begin);
  }
};

// Turns the covers into entries, one cover at a time: a cover on the
// alignment in use extends it when that is cheaper than an entry of its
// own; a cover on another alignment starts an entry when what it saves,
// with its reach back into the gap and the reach of the alignment before
// into it, pays for the entry, and more than the alignment before would
// save on the same bytes. Each entry is held until the next one starts:
// when the alignments on both sides of it, reaching over it, save about
// as much without it, it was a detour and is dropped.
class BlockEntries {
 public:
  BlockEntries(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
               const SearchOptions& options) noexcept
      : old_(old), new_(new_bytes), writer_(old, new_bytes, sink, options), reach_(old, new_bytes, 0, 0, costs_) {}

  IoStatus run(std::span<const Cover> covers) noexcept {
    for (Cover cover : covers) {
      if (cover.new_end() <= current_.end) continue;
      if (cover.new_begin < current_.end) {
        const std::uint64_t inside = current_.end - cover.new_begin;
        cover = {cover.new_begin + inside, cover.old_begin + inside, cover.length - inside};
      }
      BD_RETURN_IF_ERROR(take(cover));
    }
    if (new_.empty()) return {};
    BD_RETURN_IF_ERROR(write_held());
    reach_.advance_to(new_.size());
    const std::uint64_t end = current_.end + reach_.best_length();
    return writer_.write(current_.new_begin, current_.old_begin, end - current_.new_begin, new_.size(),
                         current_.old_begin + (end - current_.new_begin));
  }

 private:
  [[nodiscard]] std::int64_t gain(std::uint64_t equal_bytes) const noexcept {
    return (costs_.literal_byte - costs_.equal_add_byte) * static_cast<std::int64_t>(equal_bytes);
  }

  IoStatus take(const Cover& cover) noexcept {
    reach_.advance_to(cover.new_begin);
    const Reach forward{reach_.best_length(), reach_.best()};
    reach_.advance_to(cover.new_end());
    const std::uint64_t gap = cover.new_begin - current_.end;
    const Reach backward = backward_reach(old_, new_, cover.new_begin, cover.old_begin, gap - forward.length, costs_);
    const std::int64_t own = forward.saving + backward.saving + gain(cover.length) - costs_.block_entry;
    if (cover.offset() == current_.offset() && reach_.saving() >= own) {
      current_.end = cover.new_end();
      restart_reach();
      return {};
    }
    if (cover.offset() != current_.offset() && reach_.best() >= own) return {};
    if (held_ && bypassed(cover, forward.saving, own - forward.saving)) return {};
    BD_RETURN_IF_ERROR(write_held());
    held_ = current_;
    held_forward_ = forward;
    current_ = {cover.new_begin - backward.length, cover.old_begin - backward.length, cover.new_end()};
    restart_reach();
    return {};
  }

  // Whether the held entry and the cover, each reaching over the entry in
  // the making, save at least as much as with it, where it would reach
  // `forward` into the gap before the cover and the cover saves
  // `cover_saving` with its reach back and its entry paid: then the entry
  // in the making is dropped and the cover follows the held entry.
  [[nodiscard]] bool bypassed(const Cover& cover, std::int64_t forward, std::int64_t cover_saving) noexcept {
    const std::uint64_t length = current_.end - current_.new_begin;
    const auto equal = static_cast<std::int64_t>(
        equal_byte_count(new_.data() + current_.new_begin, old_.data() + current_.old_begin, length));
    const std::int64_t middle =
        gain(static_cast<std::uint64_t>(equal)) -
        (costs_.unequal_add_byte - costs_.literal_byte) * (static_cast<std::int64_t>(length) - equal) -
        costs_.block_entry;
    const std::int64_t with = held_forward_.saving + middle + forward + cover_saving;
    AlignmentReach across(old_, new_, held_->end, held_->old_end(), costs_);
    across.advance_to(cover.new_begin);
    const Reach back = backward_reach(old_, new_, cover.new_begin, cover.old_begin,
                                      cover.new_begin - held_->end - across.best_length(), costs_);
    if (across.best() + back.saving + gain(cover.length) - costs_.block_entry < with) return false;
    held_forward_ = {across.best_length(), across.best()};
    current_ = {cover.new_begin - back.length, cover.old_begin - back.length, cover.new_end()};
    restart_reach();
    return true;
  }

  // The held entry, reaching as far as it was found to towards the entry
  // in the making.
  IoStatus write_held() noexcept {
    if (!held_) return {};
    const std::uint64_t end = held_->end + held_forward_.length;
    BD_RETURN_IF_ERROR(writer_.write(held_->new_begin, held_->old_begin, end - held_->new_begin, current_.new_begin,
                                     current_.old_begin));
    held_.reset();
    return {};
  }

  void restart_reach() noexcept { reach_ = AlignmentReach(old_, new_, current_.end, current_.old_end(), costs_); }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  SegmentWriter writer_;
  CoverCosts costs_;
  Segment current_;
  AlignmentReach reach_;
  std::optional<Segment> held_;
  Reach held_forward_;  // how far the held entry reaches towards current_
};

}  // namespace

IoResult<bool> write_block_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                        ByteSink& sink, const SearchOptions& options, unsigned threads) noexcept {
  // A new file shorter than the mean cover length asked for cannot have it.
  if (options.min_block_cover_percent > 100 || new_bytes.size() < options.min_block_cover_length) return false;
  const std::uint64_t needed = new_bytes.size() / 100 * options.min_block_cover_percent +
                               (new_bytes.size() % 100 * options.min_block_cover_percent + 99) / 100;
  BlockScanSettings settings;
  settings.block_size = options.block_size;
  settings.max_uncovered = new_bytes.size() - needed;
  // Threads cost more than they give on small files, as in the other
  // searches.
  const bool small =
      old.size() < options.min_old_bytes_for_threads && new_bytes.size() < options.min_new_bytes_for_threads;
  settings.threads = small ? 1 : threads;
  settings.control = options.control;
  BD_TRY(found, find_block_covers(old, new_bytes, settings));
  if (!found->complete) return false;
  // Short covers on average mean changes all over the file, where the
  // matches shorter than a block that only the suffix array finds are
  // worth more than the time it takes.
  if (!found->covers.span().empty() && found->covered / found->covers.size() < options.min_block_cover_length) {
    return false;
  }
  begin_phase(options.control, Phase::searching, new_bytes.size());
  BD_RETURN_IF_ERROR(BlockEntries(old, new_bytes, sink, options).run(found->covers.span()));
  advance_to(options.control, new_bytes.size());
  return true;
}

}  // namespace bindelta
