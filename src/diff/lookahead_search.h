// Searches ahead of the difference scan. A lane takes a stretch of new
// positions, follows the scan's own position logic through it from a
// guessed state (ScanWalker::joining_at) and records the match of every
// position it visits; the scan asks for its positions in order and takes a
// recorded match where there is one, searching itself elsewhere. Each
// match depends on its position only, so a lane that guessed wrong costs
// time, never a different answer.
//
// Lanes run interleaved, several per thread, each cursor prefetching what
// its next step reads, so that their cache misses overlap. Worker threads
// take chunks of the new positions in order, at most a ring's worth ahead
// of the scan. The scan thread never waits for them: where no lane has
// answered yet it runs a round of its own lanes over the rest of the
// chunk, the first of them from the scan's exact state, and a worker lane
// that the scan has overtaken gives its chunk up. Without workers the scan
// thread runs such rounds over the positions in front of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "diff/difference_search.h"
#include "diff/match_finder.h"
#include "diff/scan_walker.h"
#include "files/buffers.h"

namespace bindelta {

struct LookaheadOptions {
  static constexpr unsigned kMaxWorkers = 16;
  static constexpr unsigned kMaxLanes = 32;

  unsigned workers = 0;                  // threads besides the scan's own
  unsigned lanes = 16;                   // searches in flight per thread
  std::uint64_t chunk_positions = 1024;  // new positions per worker chunk
  std::uint64_t lane_budget = 1U << 16;  // bytes one lane search may compare; longer ones are left to the scan
};

template <class Index>
class LookaheadSearch {
  // Only create can make the key, so only create constructs.
  class Key {
    friend class LookaheadSearch;
    Key() = default;
  };

 public:
  // Null when its memory cannot be had; the caller then searches alone.
  // Starts up to options.workers threads (fewer when the system refuses
  // some). `finder` must outlive the object.
  [[nodiscard]] static std::unique_ptr<LookaheadSearch> create(const MatchFinder<Index>& finder,
                                                               const LookaheadOptions& options) noexcept;

  LookaheadSearch(Key, const MatchFinder<Index>& finder, const LookaheadOptions& options) noexcept;
  // Stops and joins every worker.
  ~LookaheadSearch();
  LookaheadSearch(const LookaheadSearch&) = delete;
  LookaheadSearch& operator=(const LookaheadSearch&) = delete;

  // The match at walker.scan(), which is what finder.find gives there.
  // Called by one thread only, with walker.due() == search and scan()
  // never decreasing from one call to the next.
  [[nodiscard]] Match at(const ScanWalker& walker) noexcept;

  [[nodiscard]] unsigned workers() const noexcept { return started_; }
  // How many answers of `at` came from a worker's lane.
  [[nodiscard]] std::uint64_t answers_from_workers() const noexcept { return from_workers_; }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  static constexpr std::uint32_t kNotVisited = ~std::uint32_t{0};

  struct Entry {
    Index position;
    std::uint32_t length;  // kNotVisited: no lane searched this position
  };

  // One worker chunk's place in the ring of results; chunk c uses slot
  // c mod W.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> chunk{kNone};  // the chunk whose results it holds
    std::atomic<std::uint64_t> covered{0};    // positions below are final
    std::atomic<std::uint64_t> free_for{0};   // the chunk that may take it next
  };

  struct Lane {
    ScanWalker walker;
    SearchCursor<Index> cursor;
    Slot* slot = nullptr;     // a worker's chunk; null in a round of the scan thread
    Entry* entries = nullptr;  // entries[p - base] for position p
    std::uint64_t base = 0;
    std::uint64_t part_end = 0;  // where the lane's own stretch ends
    std::uint64_t hard_end = 0;  // where it stops in any case
    std::uint64_t chunk = kNone;
    std::uint64_t claimed = kNone;  // a chunk waiting for its slot
    bool active = false;
    bool retired = false;
  };

  void work() noexcept;
  [[nodiscard]] bool open_next_chunk(Lane& lane) noexcept;
  void start_lane(Lane& lane, const ScanWalker& walker) noexcept;
  void step(Lane& lane) noexcept;
  void complete_search(Lane& lane) noexcept;
  [[nodiscard]] bool stops_at(const Lane& lane, std::uint64_t position) const noexcept;
  void close_chunk(Lane& lane, bool complete) noexcept;
  void signal() noexcept;
  [[nodiscard]] bool from_worker(std::uint64_t scan, Match& match) noexcept;
  void run_round(const ScanWalker& walker, std::uint64_t end, std::uint64_t parts) noexcept;
  [[nodiscard]] Match from_round(std::uint64_t scan) noexcept;

  const MatchFinder<Index>& finder_;
  LookaheadOptions options_;
  std::uint64_t chunk_count_ = 0;
  std::size_t slot_count_ = 0;
  HeapArray<Entry> entries_;        // slot_count_ x chunk_positions, for the workers
  HeapArray<Entry> round_entries_;  // for the rounds of the scan thread
  std::unique_ptr<Slot[]> slots_;

  alignas(64) std::atomic<std::uint64_t> next_chunk_{1};  // chunk 0 is the scan's own
  alignas(64) std::atomic<std::uint64_t> consumer_chunk_{0};
  alignas(64) std::atomic<std::uint64_t> consumer_position_{0};
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  std::atomic<bool> stop_{false};
  std::array<std::thread, LookaheadOptions::kMaxWorkers> threads_;
  unsigned started_ = 0;

  // Used by the scan thread only.
  alignas(64) std::uint64_t current_chunk_ = kNone;
  bool slot_ready_ = false;
  std::uint64_t covered_seen_ = 0;
  std::uint64_t round_begin_ = 0;
  std::uint64_t round_end_ = 0;
  std::uint64_t from_workers_ = 0;
};

extern template class LookaheadSearch<std::int32_t>;
extern template class LookaheadSearch<std::int64_t>;

}  // namespace bindelta
