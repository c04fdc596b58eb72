// Searches ahead of the difference scan. The new bytes are cut into chunks;
// a lane takes one chunk, follows the scan's own position logic through it
// from a guessed state (ScanWalker::joining_at) and records the match of
// every position it visits. The scan asks for its positions in order and
// takes a recorded match where there is one; elsewhere it searches itself.
// Each match depends on its position only, so a lane that guessed wrong
// costs time, never a different answer.
//
// Lanes run interleaved, several per thread, each prefetching its next
// probe so that their cache misses overlap. With worker threads, the scan
// thread never waits for them: a lane the scan has overtaken gives up its
// chunk, and a lane ahead of the scan waits only for the scan to move on.
// Without workers, the scan thread runs a round of lanes over the chunks in
// front of it whenever it enters one that has no results; the first of
// those lanes starts from the scan's exact state.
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

  unsigned workers = 0;                    // threads besides the scan's own
  unsigned lanes = 16;                     // searches in flight per thread
  std::uint64_t chunk_positions = 4096;    // new positions per chunk
  std::uint64_t lane_budget = 1U << 16;    // bytes one lane search may compare; longer ones are left to the scan
};

template <class Index>
class LookaheadSearch {
 public:
  // Null when its memory cannot be had; the caller then searches alone.
  // Starts up to options.workers threads (fewer when the system refuses
  // some). `finder` must outlive the object.
  [[nodiscard]] static std::unique_ptr<LookaheadSearch> create(const MatchFinder<Index>& finder,
                                                               const LookaheadOptions& options) noexcept;

  // Only create can make the key, so only create constructs.
  class Key {
    friend class LookaheadSearch;
    Key() = default;
  };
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
  // How many answers of `at` came from a lane rather than a search of its own.
  [[nodiscard]] std::uint64_t answers_from_lanes() const noexcept { return from_lanes_; }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  static constexpr std::uint32_t kNotVisited = ~std::uint32_t{0};

  struct Entry {
    Index position;
    std::uint32_t length;  // kNotVisited: no lane searched this position
  };

  // One chunk's place in the ring of results; chunk c uses slot c mod W.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> chunk{kNone};  // the chunk whose results it holds
    std::atomic<std::uint64_t> covered{0};    // positions below are final
    std::atomic<std::uint64_t> free_for{0};   // the chunk that may take it next
  };

  struct Lane {
    ScanWalker walker;
    SearchCursor<Index> cursor;
    Slot* slot = nullptr;  // null when the scan thread runs the lane itself
    Entry* entries = nullptr;
    std::uint64_t chunk = kNone;
    std::uint64_t chunk_start = 0;
    std::uint64_t chunk_end = 0;
    std::uint64_t claimed = kNone;  // a chunk waiting for its slot
    bool active = false;
    bool retired = false;
  };

  void work() noexcept;
  [[nodiscard]] bool open_next_chunk(Lane& lane) noexcept;
  void open_chunk(Lane& lane, std::uint64_t chunk, std::size_t slot_index, const ScanWalker& walker) noexcept;
  void begin_search(Lane& lane) noexcept;
  void step(Lane& lane) noexcept;
  void complete_search(Lane& lane) noexcept;
  void close_chunk(Lane& lane, bool complete) noexcept;
  void signal() noexcept;
  void enter_chunk(std::uint64_t chunk, std::uint64_t position) noexcept;
  [[nodiscard]] Match at_alone(const ScanWalker& walker, std::uint64_t chunk) noexcept;
  void run_round(const ScanWalker& walker, std::uint64_t chunk) noexcept;

  const MatchFinder<Index>& finder_;
  LookaheadOptions options_;
  std::uint64_t chunk_count_ = 0;
  std::size_t slot_count_ = 0;
  HeapArray<Entry> entries_;  // slot_count_ x chunk_positions
  std::unique_ptr<Slot[]> slots_;

  alignas(64) std::atomic<std::uint64_t> next_chunk_{1};  // the scan does chunk 0 itself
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
  std::uint64_t from_lanes_ = 0;
  std::uint64_t searched_here_ = 0;
  std::uint64_t missed_ = 0;
  std::atomic<std::uint64_t> lane_searches_{0};
};

extern template class LookaheadSearch<std::int32_t>;
extern template class LookaheadSearch<std::int64_t>;

}  // namespace bindelta
