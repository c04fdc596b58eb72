// Searches ahead of the scan. A lane takes a stretch of new positions,
// follows the scan's own position logic through it from a guessed state
// (ScanWalker::joining_at) and records the match of every position it
// visits; the scan asks for its positions in order and takes a
// recorded match where there is one, searching itself elsewhere. Each
// match depends on its position only, so a lane that guessed wrong costs
// time, never a different answer.
//
// Lanes run in rounds: several lanes over the parts of one stretch, taken
// in turn on one thread, each cursor prefetching what its next step reads
// so that their cache misses overlap; a lane done with its part takes the
// next part not yet begun. A part other than the first joins on a guess
// (the alignment of the part before) and may take long to fall into the
// scan's steps, so a round ends with a fix-up walk: from where the part
// before ended, it walks each part on (searching what its lane missed)
// until it stands where that part's lane stood in the same state, and
// takes over that part's end. A finished round thus holds every position
// the scan will visit in its stretch, once the scan walks as the round's
// first lane did.
//
// Worker threads take chunks of the new positions in order, at most a
// ring of chunks ahead of the scan, and run a round over each, whose first
// part joins with the alignment the scan last searched with. The scan
// thread never waits for them: when it reaches a chunk still in work it
// runs a round over a later chunk itself, and when there is none to take
// (or the chunk has not begun) it covers the next stretch with a round of
// its own, whose first lane starts from the scan's exact state. A worker
// drops a chunk that the scan has left behind. Without workers the scan
// thread runs rounds over the positions in front of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/buffers.h"
#include "control/thread_budget.h"
#include "diff/match.h"
#include "diff/match_finder.h"
#include "diff/scan_walker.h"
#include "diff/search_options.h"

namespace bindelta {

template <class Index>
class LookaheadSearch {
  // Only create can make the key, so only create constructs.
  class Key {
    friend class LookaheadSearch;
    Key() = default;
  };

 public:
  // The threads of a diff's lease besides the caller's.
  static constexpr unsigned kMaxWorkers = ThreadBudget::kThreadCap - 1;

  // Null when its memory cannot be had; the caller then searches alone.
  // Starts up to `workers` threads (at most kMaxWorkers, fewer when the
  // system refuses some) with the lane settings of `options`. `finder` must
  // outlive the object.
  [[nodiscard]] static std::unique_ptr<LookaheadSearch> create(const MatchFinder<Index>& finder,
                                                               const SearchOptions& options, unsigned workers) noexcept;

  LookaheadSearch(Key, const MatchFinder<Index>& finder, const SearchOptions& options, unsigned workers) noexcept;
  // Stops and joins every worker.
  ~LookaheadSearch();
  LookaheadSearch(const LookaheadSearch&) = delete;
  LookaheadSearch& operator=(const LookaheadSearch&) = delete;

  // The match at walker.scan(), which is what finder.find gives there.
  // Called by one thread only, with walker.due() == search and scan()
  // never decreasing from one call to the next.
  [[nodiscard]] Match at(const ScanWalker& walker) noexcept;

  [[nodiscard]] unsigned workers() const noexcept { return started_; }
  // How many answers of `at` came from a chunk that a worker searched.
  [[nodiscard]] std::uint64_t answers_from_workers() const noexcept { return from_workers_; }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  static constexpr std::uint32_t kNotVisited = ~std::uint32_t{0};
  // A round has up to this many parts for each lane, taken by whichever
  // lane is free first, so that lanes whose parts go quickly do not stand
  // idle while others still search: fewer cache misses then overlap.
  static constexpr unsigned kPartsPerLane = 4;

  struct Entry {
    Index position;
    std::uint32_t length;  // kNotVisited: no lane searched this position
  };

  // The place of one chunk's results in the ring; chunk c uses slot c mod W.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> chunk{kNone};  // the chunk whose results it holds
    std::atomic<std::uint64_t> free_for{0};   // the chunk that may take it next
    std::atomic<bool> complete{false};        // every result of the chunk is in
  };

  // Where a round puts its results: entries[p - begin] for p in [begin, end).
  struct Round {
    Entry* entries = nullptr;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    Slot* slot = nullptr;  // the chunk's slot, for a round over a chunk
    std::uint64_t chunk = kNone;
    std::int64_t offset = 0;  // the alignment it joins with where it starts from a guess
  };

  // One stretch of a round, walked by one lane: as the lane walks, and
  // once it is done, where the lane stopped.
  struct Part {
    ScanWalker walker;
    std::uint64_t end = 0;
    std::uint64_t walked_from = 0;    // where the lane last joined on a guess
    AgreementCache* cache = nullptr;  // the walking lane's
  };

  struct alignas(64) Lane {
    SearchCursor<Index> cursor;
    AgreementCache cache;
    Part* part = nullptr;  // the one it walks; null when there is none left
  };

  // What one thread searches with: its lanes, its parts, and room for the
  // fingerprint of the walker that searched each position of a round.
  struct Crew {
    std::span<Lane> lanes;
    std::span<Part> parts;
    std::uint32_t* states = nullptr;
  };

  enum class Opening : std::uint8_t { opened, passed_over, not_yet };

  [[nodiscard]] Crew crew_of(unsigned thread) noexcept;
  void work(unsigned worker) noexcept;
  [[nodiscard]] Opening open_chunk(std::uint64_t chunk) noexcept;
  void search_chunk(std::uint64_t chunk, const Crew& crew) noexcept;
  // Parts of at least `min_part` positions, if the round is as long.
  void run_round(const Round& round, const ScanWalker* exact, const Crew& crew, std::uint64_t min_part) noexcept;
  void begin_part(const ScanWalker* exact, Lane& lane, Part& part, std::uint64_t start, std::uint64_t end,
                  std::int64_t offset) noexcept;
  [[nodiscard]] ScanWalker joining_at(std::uint64_t position, std::int64_t offset) const noexcept;
  [[nodiscard]] bool complete_search(const Round& round, const Crew& crew, Lane& lane) noexcept;
  void record(const Round& round, const Crew& crew, std::uint64_t position, const Match& match,
              std::uint32_t state) noexcept;
  void fix_up(const Round& round, const ScanWalker* exact, const Crew& crew, std::span<Part> parts) noexcept;
  [[nodiscard]] bool round_dropped(const Round& round) const noexcept;
  void signal() noexcept;
  void enter_chunk(std::uint64_t chunk) noexcept;
  [[nodiscard]] bool help() noexcept;
  void search_here(const ScanWalker& walker, std::uint64_t end) noexcept;
  [[nodiscard]] Match from_chunk(std::uint64_t chunk, std::uint64_t scan) noexcept;
  [[nodiscard]] Match from_own_round(std::uint64_t scan) noexcept;
  // The lanes walk as the scan of this kind of search does.
  [[nodiscard]] std::uint64_t slack() const noexcept { return match_slack(options_.search); }

  const MatchFinder<Index>& finder_;
  SearchOptions options_;
  unsigned workers_ = 0;
  std::uint64_t chunk_count_ = 0;
  std::uint64_t round_positions_ = 0;  // the most positions one round covers
  std::size_t slot_count_ = 0;
  HeapArray<Entry> entries_;         // slot_count_ x chunk_positions, for the chunks
  HeapArray<Entry> own_entries_;     // for the scan thread's rounds over the positions in front of it
  HeapArray<std::uint32_t> states_;  // chunk_positions per thread, the scan's last
  std::unique_ptr<Lane[]> lanes_;    // `lanes` per thread, the scan's last
  std::unique_ptr<Part[]> parts_;    // kPartsPerLane x `lanes` per thread, likewise
  std::unique_ptr<Slot[]> slots_;

  alignas(64) std::atomic<std::uint64_t> next_chunk_{1};  // chunk 0 is the scan's own
  alignas(64) std::atomic<std::uint64_t> consumer_chunk_{0};
  // The alignment the scan last searched with: alignments change seldom
  // (an entry's), so a round over a chunk guesses it for the chunk's start.
  std::atomic<std::int64_t> scan_offset_{0};
  std::atomic<bool> stop_{false};
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  std::array<std::thread, kMaxWorkers> threads_;
  unsigned started_ = 0;

  // Used by the scan thread only.
  alignas(64) std::uint64_t current_chunk_ = 0;
  AgreementCache cache_;
  std::uint64_t own_begin_ = 0;
  std::uint64_t own_end_ = 0;
  std::uint64_t own_answers_ = 0;  // the scan's searches answered from its own round
  std::uint64_t from_workers_ = 0;
};

extern template class LookaheadSearch<std::int32_t>;
extern template class LookaheadSearch<std::int64_t>;

}  // namespace bindelta
