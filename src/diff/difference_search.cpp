#include "diff/difference_search.h"

#include <algorithm>
#include <memory>

#include "diff/block_search.h"
#include "diff/compact_cover.h"
#include "diff/entry_writer.h"
#include "diff/extension.h"
#include "diff/lookahead_search.h"
#include "diff/match_finder.h"
#include "diff/scan_walker.h"
#include "diff/suffix_array.h"

namespace bindelta {
namespace {

// The search reports how far it is each time the scan has passed this many
// new bytes, or has taken this many steps (where it searches position after
// position, each step costs a search).
constexpr std::uint64_t kProgressBytes = std::uint64_t{256} << 10;
constexpr std::uint32_t kProgressSteps = 1U << 13;
// Once the entries' reaches have walked this many times the two inputs'
// sizes in all, the finder looks the inputs through for runs of longer
// periods (MatchFinder::add_long_runs): the reaches and the searches then
// cross those in one step too. Such walking happens where periodic data is
// shifted, and hardly anywhere else.
constexpr std::uint64_t kWalksBeforeLongRuns = 4;

// The scan: the walker decides, the finder or the lanes answer, the writer
// writes.
template <class Index>
class PatchSearch {
 public:
  PatchSearch(const MatchFinder<Index>& finder, LookaheadSearch<Index>* lookahead, ByteSink& sink, TaskControl* control,
              bool compact) noexcept
      : finder_(finder),
        lookahead_(lookahead),
        writer_(finder.old_bytes(), finder.new_bytes(), sink),
        control_(control),
        compact_(compact) {}

  IoStatus run() noexcept {
    ScanWalker walker(finder_.old_bytes(), finder_.new_bytes(),
                      match_slack(compact_ ? SearchKind::compact : SearchKind::bsdiff));
    std::uint64_t next_progress = 0;
    std::uint32_t steps = 0;
    for (;;) {
      // Polled at every step, a relaxed load: where periodic data is shifted
      // by a few bytes, an entry every period walks back over a gap that
      // grows with the scan, so a few thousand steps can take seconds.
      BD_RETURN_IF_ERROR(checkpoint(control_));
      if (control_ != nullptr && (walker.scan() >= next_progress || ++steps == kProgressSteps)) {
        control_->advance_to(walker.scan());
        next_progress = walker.scan() + kProgressBytes;
        steps = 0;
      }
      switch (walker.due()) {
        case ScanWalker::Due::search:
          walker.take(lookahead_ != nullptr ? lookahead_->at(walker) : finder_.find(walker.scan(), &cache_));
          break;
        case ScanWalker::Due::entry:
          BD_RETURN_IF_ERROR(compact_ ? write_compact_entry(walker) : write_entry(walker));
          walker.entry_written();
          break;
        case ScanWalker::Due::done:
          if (control_ != nullptr) control_->advance_to(finder_.new_bytes().size());
          return {};
      }
    }
  }

 private:
  IoStatus write_entry(const ScanWalker& walker) noexcept {
    look_for_long_runs(walker.scan() - writer_.last_scan());
    const Extension extension = extension_before(
        finder_.old_bytes(), finder_.new_bytes(), writer_, walker.scan(), walker.match(),
        Periodicity{finder_.old_runs(), finder_.new_runs(), finder_.old_long_runs(), finder_.new_long_runs()});
    return writer_.write(walker.scan(), walker.match(), extension);
  }

  // `gap`: the new bytes the next entry's reaches may walk.
  void look_for_long_runs(std::uint64_t gap) noexcept {
    if (long_runs_looked_for_) return;
    walked_ += gap;
    const std::uint64_t sizes = finder_.old_bytes().size() + finder_.new_bytes().size();
    if (walked_ / kWalksBeforeLongRuns < sizes) return;
    long_runs_looked_for_ = true;
    finder_.add_long_runs(control_);
  }

  // The compact cover holds back each entry until the scan finds the next
  // one, which bounds what its alignment can cover; then it writes it or
  // leaves its bytes to the alignments around it. The walker's steps, and
  // so the lanes', are the bsdiff search's but for the slack a new
  // alignment needs (match_slack).
  IoStatus write_compact_entry(const ScanWalker& walker) noexcept {
    const CoverCosts costs;
    const std::span<const std::uint8_t> old = finder_.old_bytes();
    const std::span<const std::uint8_t> new_bytes = finder_.new_bytes();
    if (held_ && alignment_pays(old, new_bytes, writer_, held_scan_, held_match_, walker.scan(), costs)) {
      const Extension extension = cover_extension(old, new_bytes, writer_, held_scan_, held_match_, costs);
      BD_RETURN_IF_ERROR(writer_.write(held_scan_, held_match_, extension));
    }
    held_ = walker.scan() < new_bytes.size();
    held_scan_ = walker.scan();
    held_match_ = walker.match();
    if (held_) return {};
    // The final entry carries what is left.
    return writer_.write(walker.scan(), walker.match(),
                         cover_extension(old, new_bytes, writer_, walker.scan(), walker.match(), costs));
  }

  const MatchFinder<Index>& finder_;
  LookaheadSearch<Index>* lookahead_;
  EntryWriter writer_;
  TaskControl* control_;
  AgreementCache cache_;
  std::uint64_t walked_ = 0;
  bool long_runs_looked_for_ = false;
  bool compact_;
  bool held_ = false;
  std::uint64_t held_scan_ = 0;
  Match held_match_;
};

template <class Index>
IoStatus search(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                std::span<const std::uint8_t> new_bytes, ByteSink& sink, const SearchOptions& options,
                const SearchThreads& threads, InputRuns runs) noexcept {
  begin_phase(options.control, Phase::searching, new_bytes.size());
  BD_TRY(finder, MatchFinder<Index>::create(suffixes, old, new_bytes, std::move(runs)));
  BD_RETURN_IF_ERROR(checkpoint(options.control));
  std::unique_ptr<LookaheadSearch<Index>> lookahead;
  if (threads.lanes) {
    // Null when its memory cannot be had: then every position is searched
    // when the scan reaches it.
    lookahead = LookaheadSearch<Index>::create(*finder, options, threads.lookahead_workers);
  }
  return PatchSearch<Index>(*finder, lookahead.get(), sink, options.control, options.search == SearchKind::compact)
      .run();
}

// The suffix sort of the old bytes, then the search. The inputs' periodic
// runs need no array: they are found on the calling thread while the sort
// runs where the sort leaves a thread of the lease to it, and after the
// sort otherwise, as beside a sort on every thread they slow it by more
// than they take (bench/NOTES.md).
template <class Index>
IoStatus sort_and_search(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                         const SearchOptions& options, const SearchThreads& threads) noexcept {
  BD_TRY(sort, SuffixSort<Index>::start(old, {
                                                 .control = options.control,
                                                 .threads = threads.sort,
                                                 .text_owner = options.old_owner,
                                                 .caller_works_meanwhile = threads.runs_during_sort,
                                             }));
  const auto find_runs = [&] { return InputRuns::find(old, new_bytes, options.control, threads.runs); };
  IoResult<InputRuns> runs;
  if (threads.runs_during_sort) runs = find_runs();
  BD_RETURN_IF_ERROR(runs);
  BD_TRY(suffixes, sort->finish());
  if (!threads.runs_during_sort) runs = find_runs();
  BD_RETURN_IF_ERROR(runs);
  return search<Index>(suffixes->span(), old, new_bytes, sink, options, threads, std::move(*runs));
}

}  // namespace

template <class Index>
IoStatus write_patch_stream(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                            std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                            const SearchOptions& options) noexcept {
  BD_TRY(runs, InputRuns::find(old, new_bytes, options.control));
  return search<Index>(suffixes, old, new_bytes, sink, options, search_threads(options, old.size(), new_bytes.size()),
                       std::move(*runs));
}

std::uint64_t search_memory(std::uint64_t old_size, std::uint64_t new_size) noexcept {
  const std::uint64_t index_bytes = fits_32bit_indices(old_size) ? sizeof(std::int32_t) : sizeof(std::int64_t);
  return index_bytes * (old_size + 1) + old_size + new_size / 4 + (std::uint64_t{8} << 20);
}

IoStatus write_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                            const SearchOptions& options) noexcept {
  const SearchThreads threads = search_threads(options, old.size(), new_bytes.size());
  // Sorting is the suffix sort, or the block path's indexing and scan that
  // may take its place; each search begins `searching` when it writes.
  begin_phase(options.control, Phase::sorting, old.size());
  if (options.search == SearchKind::compact && options.block_size != 0) {
    BD_TRY(written, write_block_patch_stream(old, new_bytes, sink, options, threads.block_match));
    if (*written) return {};
  }
  if (fits_32bit_indices(old.size())) return sort_and_search<std::int32_t>(old, new_bytes, sink, options, threads);
  return sort_and_search<std::int64_t>(old, new_bytes, sink, options, threads);
}

template IoStatus write_patch_stream<std::int32_t>(std::span<const std::int32_t>, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, ByteSink&,
                                                   const SearchOptions&) noexcept;
template IoStatus write_patch_stream<std::int64_t>(std::span<const std::int64_t>, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, ByteSink&,
                                                   const SearchOptions&) noexcept;

}  // namespace bindelta
