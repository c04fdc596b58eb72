#include "diff/block_search.h"

#include <algorithm>
#include <optional>

#include "diff/block_match.h"
#include "diff/byte_words.h"
#include "diff/compact_cover.h"
#include "diff/entry_writer.h"

namespace bindelta {
namespace {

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
               TaskControl* control) noexcept
      : old_(old), new_(new_bytes), writer_(old, new_bytes, sink, control), reach_(old, new_bytes, 0, 0, rule_) {}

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
    const std::uint64_t length = current_.end + reach_.best().length - current_.new_begin;
    return writer_.write_entry(length, new_.size(), current_.old_begin + length);
  }

 private:
  // What a cover saves with its entry paid, before the reaches into the
  // gaps around it.
  [[nodiscard]] std::int64_t cover_saving(const Cover& cover) const noexcept {
    return add_saving(cover.length, cover.length, costs_) - costs_.block_entry;
  }

  IoStatus take(const Cover& cover) noexcept {
    reach_.advance_to(cover.new_begin);
    const Reach forward = reach_.best();
    reach_.advance_to(cover.new_end());
    const Reach backward = reach_back(cover, cover.new_begin - current_.end - forward.length);
    const std::int64_t own = forward.score + backward.score + cover_saving(cover);
    if (cover.offset() == current_.offset() && reach_.reached() && reach_.score() >= own) {
      current_.end = cover.new_end();
      restart_reach();
      return {};
    }
    if (cover.offset() != current_.offset() && reach_.best().score >= own) return {};
    if (held_ && bypassed(cover, forward.score, own - forward.score)) return {};
    BD_RETURN_IF_ERROR(write_held());
    held_ = current_;
    held_forward_ = forward;
    current_ = {cover.new_begin - backward.length, cover.old_begin - backward.length, cover.new_end()};
    restart_reach();
    return {};
  }

  // How far back from the cover its alignment pays, within `limit` bytes.
  [[nodiscard]] Reach reach_back(const Cover& cover, std::uint64_t limit) const noexcept {
    return backward_saving(old_.data() + cover.old_begin, new_.data() + cover.new_begin,
                           std::min(limit, cover.old_begin), rule_);
  }

  // Whether the held entry and the cover, each reaching over the entry in
  // the making, save at least as much as with it, where it would reach
  // `forward` into the gap before the cover and the cover saves `saved`
  // with its reach back and its entry paid: then the entry in the making
  // is dropped and the cover follows the held entry.
  [[nodiscard]] bool bypassed(const Cover& cover, std::int64_t forward, std::int64_t saved) noexcept {
    const std::uint64_t length = current_.end - current_.new_begin;
    const std::uint64_t equal =
        equal_byte_count(new_.data() + current_.new_begin, old_.data() + current_.old_begin, length);
    const std::int64_t middle = add_saving(equal, length, costs_) - costs_.block_entry;
    const std::int64_t with = held_forward_.score + middle + forward + saved;
    ForwardSaving across(old_, new_, held_->end, held_->old_end(), rule_);
    across.advance_to(cover.new_begin);
    const Reach back = reach_back(cover, cover.new_begin - held_->end - across.best().length);
    if (across.best().score + back.score + cover_saving(cover) < with) return false;
    held_forward_ = across.best();
    current_ = {cover.new_begin - back.length, cover.old_begin - back.length, cover.new_end()};
    restart_reach();
    return true;
  }

  // The held entry, reaching as far as it was found to towards the entry
  // in the making.
  IoStatus write_held() noexcept {
    if (!held_) return {};
    const std::uint64_t length = held_->end + held_forward_.length - held_->new_begin;
    BD_RETURN_IF_ERROR(writer_.write_entry(length, current_.new_begin, current_.old_begin));
    held_.reset();
    return {};
  }

  void restart_reach() noexcept { reach_ = ForwardSaving(old_, new_, current_.end, current_.old_end(), rule_); }

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  EntryWriter writer_;  // where it stands is where the held entry begins
  CoverCosts costs_;
  ReachRule rule_ = cover_rule(costs_);
  Segment current_;
  ForwardSaving reach_;  // of current_ on from its end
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
  settings.threads = threads;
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
  BD_RETURN_IF_ERROR(BlockEntries(old, new_bytes, sink, options.control).run(found->covers.span()));
  advance_to(options.control, new_bytes.size());
  return true;
}

}  // namespace bindelta
