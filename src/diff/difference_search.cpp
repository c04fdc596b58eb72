#include "diff/difference_search.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "diff/entry_writer.h"
#include "diff/extension.h"
#include "diff/lookahead_search.h"
#include "diff/match_finder.h"
#include "diff/scan_walker.h"
#include "diff/suffix_array.h"

namespace bindelta {
namespace {

// The scan: the walker decides, the finder or the lanes answer, the writer
// writes.
template <class Index>
class PatchSearch {
 public:
  PatchSearch(const MatchFinder<Index>& finder, LookaheadSearch<Index>* lookahead, ByteSink& sink,
              NewBytesReleaser* releaser, TaskControl* control) noexcept
      : finder_(finder),
        lookahead_(lookahead),
        writer_(finder.old_bytes(), finder.new_bytes(), sink, releaser),
        control_(control) {}

  IoStatus run() noexcept {
    ScanWalker walker(finder_.old_bytes(), finder_.new_bytes());
    begin_phase(control_, Phase::searching, finder_.new_bytes().size());
    std::uint64_t next_report = kReportStep;
    for (;;) {
      if (walker.scan() >= next_report) [[unlikely]] {
        BD_RETURN_IF_ERROR(checkpoint(control_));
        advance_to(control_, walker.scan());
        next_report = walker.scan() + kReportStep;
      }
      switch (walker.due()) {
        case ScanWalker::Due::search:
          walker.take(lookahead_ != nullptr ? lookahead_->at(walker) : finder_.find(walker.scan(), &cache_));
          break;
        case ScanWalker::Due::entry: {
          const Extension extension =
              extension_before(finder_.old_bytes(), finder_.new_bytes(), writer_, walker.scan(), walker.match());
          BD_RETURN_IF_ERROR(writer_.write(walker.scan(), walker.match(), extension));
          walker.entry_written();
          break;
        }
        case ScanWalker::Due::done: return {};
      }
    }
  }

 private:
  // New bytes between two checkpoints of the scan.
  static constexpr std::uint64_t kReportStep = std::uint64_t{256} << 10;

  const MatchFinder<Index>& finder_;
  LookaheadSearch<Index>* lookahead_;
  EntryWriter writer_;
  AgreementCache cache_;
  TaskControl* control_;
};

unsigned worker_threads(const SearchOptions& options, std::uint64_t new_size) noexcept {
  if (new_size < options.min_new_bytes_for_threads) return 0;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::min(std::max(std::thread::hardware_concurrency(), 1U), SearchOptions::kThreadCap);
  return threads - 1;
}

}  // namespace

template <class Index>
IoStatus write_patch_stream(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                            std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                            const SearchOptions& options) noexcept {
  BD_TRY(finder, MatchFinder<Index>::create(suffixes, old, new_bytes, options.releaser));
  std::unique_ptr<LookaheadSearch<Index>> lookahead;
  if (!old.empty() && new_bytes.size() >= options.min_new_bytes_for_lanes) {
    // Null when its memory cannot be had: then every position is searched
    // when the scan reaches it.
    lookahead = LookaheadSearch<Index>::create(*finder, options, worker_threads(options, new_bytes.size()));
  }
  return PatchSearch<Index>(*finder, lookahead.get(), sink, options.releaser, options.control).run();
}

IoStatus write_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
                            const SearchOptions& options) noexcept {
  BD_RETURN_IF_ERROR(checkpoint(options.control));
  begin_phase(options.control, Phase::sorting, old.size());
  if (fits_32bit_indices(old.size())) {
    BD_TRY(suffixes, build_suffix_array32(old));
    BD_RETURN_IF_ERROR(checkpoint(options.control));
    return write_patch_stream<std::int32_t>(suffixes->span(), old, new_bytes, sink, options);
  }
  BD_TRY(suffixes, build_suffix_array64(old));
  BD_RETURN_IF_ERROR(checkpoint(options.control));
  return write_patch_stream<std::int64_t>(suffixes->span(), old, new_bytes, sink, options);
}

template IoStatus write_patch_stream<std::int32_t>(std::span<const std::int32_t>, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, ByteSink&,
                                                   const SearchOptions&) noexcept;
template IoStatus write_patch_stream<std::int64_t>(std::span<const std::int64_t>, std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>, ByteSink&,
                                                   const SearchOptions&) noexcept;

}  // namespace bindelta
