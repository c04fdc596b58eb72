// Which search runs, and how it may spend threads and memory. Only the
// kind of search and, for the compact search, the block settings change the
// control stream: every other setting writes the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "control/task_control.h"
#include "control/thread_budget.h"

namespace bindelta {

enum class SearchKind : std::uint8_t {
  bsdiff,   // the plain search's entries (diff/reference), byte for byte
  compact,  // its matches, covered at the least estimated compressed cost
};

struct SearchOptions {
  static constexpr unsigned kThreadCap = ThreadBudget::kThreadCap;
  static constexpr unsigned kMaxLanes = 32;

  SearchKind search = SearchKind::bsdiff;
  // Threads in all, the calling thread included, for the suffix sort and
  // the search: those of the diff's ThreadBudget lease, which the search
  // spends as search_threads says and never adds to (0 counts as 1, more
  // than kThreadCap as kThreadCap).
  unsigned threads = 1;
  // Below this old size the suffix sort runs on one thread.
  std::uint64_t min_old_bytes_for_threads = std::uint64_t{1} << 18;
  // Below these new sizes there are no worker threads, and below the second
  // no look-ahead lanes either (each position is searched when the scan
  // gets there).
  std::uint64_t min_new_bytes_for_threads = std::uint64_t{1} << 20;
  std::uint64_t min_new_bytes_for_lanes = std::uint64_t{1} << 16;
  // Searches in flight per thread, 1 to kMaxLanes.
  unsigned lanes = 16;
  // New positions per look-ahead chunk with one worker thread; with more,
  // divided by their number, down to 2048 (at least 64; bench/NOTES.md).
  std::uint64_t chunk_positions = 8192;
  // Bytes one lane search may compare; longer ones are left to the fix-up
  // walk of the round. Large enough that searches given up, each costing a
  // join on a guess, stay rare on scripts (bench/NOTES.md).
  std::uint64_t lane_budget = 16384;
  // The compact search first matches blocks of this many old bytes
  // (block_match.h; 0: never) and, when those matches cover at least this
  // percentage of the new bytes (above 100: never) in stretches of at
  // least this mean length, as after a patch release, writes its entries
  // from them without a suffix array of the whole old file
  // (block_search.h); otherwise it searches the suffix array. The values
  // tell patch releases from minor releases (bench/NOTES.md); tests lower
  // them to reach the block path on small inputs.
  std::uint64_t block_size = 32;
  unsigned min_block_cover_percent = 90;
  std::uint64_t min_block_cover_length = 4096;
  // Keeps the old bytes alive, so that a cancelled suffix sort can be left
  // to end on its own (suffix_array.h), and with them the lease of the
  // threads it runs on, which it holds until it ends; may be null: a
  // cancelled sort is then waited for.
  std::shared_ptr<const void> old_owner = nullptr;
  // Polled for cancellation and told the progress; not owned, may be null.
  TaskControl* control = nullptr;
};

// What each part of a search starts of options.threads, the calling
// thread included where it takes part: threads cost more than they give on
// small inputs. Every rule of that kind for the search is made here.
struct SearchThreads {
  unsigned sort = 1;               // the suffix sort's team
  bool runs_during_sort = false;   // the periodic runs found beside the sort
  unsigned runs = 1;               // the periodic runs' threads, one per input
  unsigned block_match = 1;        // the block matcher's team
  bool lanes = false;              // look-ahead lanes at all
  unsigned lookahead_workers = 0;  // the lanes' threads besides the caller's
};

// The fewest threads the suffix sort runs on when it runs on more than one:
// libsais's parallel sort is slower on two threads than on one and no
// faster on three (bench/NOTES.md).
inline constexpr unsigned kLeastSortTeam = 4;

[[nodiscard]] constexpr SearchThreads search_threads(const SearchOptions& options, std::uint64_t old_size,
                                                     std::uint64_t new_size) noexcept {
  const unsigned threads = options.threads == 0 ? 1 : std::min(options.threads, SearchOptions::kThreadCap);
  const bool large_old = old_size >= options.min_old_bytes_for_threads;
  const bool large_new = new_size >= options.min_new_bytes_for_threads;
  SearchThreads plan;
  plan.sort = large_old && threads >= kLeastSortTeam ? threads : 1;
  plan.runs_during_sort = plan.sort < threads;
  plan.runs = large_new ? std::min(2U, plan.runs_during_sort ? threads - plan.sort : threads) : 1;
  plan.block_match = large_old || large_new ? threads : 1;
  plan.lanes = old_size != 0 && new_size >= options.min_new_bytes_for_lanes;
  plan.lookahead_workers = plan.lanes && large_new ? threads - 1 : 0;
  return plan;
}

}  // namespace bindelta
