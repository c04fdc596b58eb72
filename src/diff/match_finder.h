// The match lookup of both searches. Its answer at every position is that
// of find_match: the same window sequence over the suffix array and the same
// outcome of every comparison. Only the way there is cheaper:
//  - the first bytes of the suffixes probed by the top levels of the binary
//    search, which are the same for every position, are kept in a table of
//    at most a few MiB, three levels to a cache line, so early probes touch
//    neither the suffix array nor the old bytes;
//  - a comparison starts behind the bytes known to match (the shorter of the
//    common prefixes with the window's two ends) and runs on words;
//  - stretches that repeat with a period of up to 64 bytes on both sides are
//    crossed in one step (and, once add_long_runs has found them, those of
//    up to 4096 bytes), and so are stretches that an earlier comparison
//    at the same offset found to agree: long runs of one byte, or repetitive
//    data with sparse changes, would otherwise cost their length at every
//    probe of every search;
//  - a search is a resumable cursor, so that several can run interleaved,
//    each prefetching its next probe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "diff/agreement_cache.h"
#include "diff/match.h"
#include "diff/periodic_runs.h"

namespace bindelta {

template <class Index>
class SearchCursor;

// Shared by every thread that searches; only its cache of keys changes,
// and its long runs, once.
// Aligned to cache lines so that no variable of its owner's, written all
// the time, shares a line with the fields every search reads.
template <class Index>
class alignas(64) MatchFinder {
 public:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  // `suffixes` is the suffix array of `old` (old.size() + 1 slots); all
  // three must outlive the finder. `runs` are those of `old` and
  // `new_bytes` (InputRuns::find). Fails only with "out of memory".
  [[nodiscard]] static IoResult<MatchFinder> create(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                                                    std::span<const std::uint8_t> new_bytes, InputRuns runs) noexcept;

  // find_match(suffixes, old, new, scan); requires scan < new size.
  // `cache`, when given, is consulted and taught.
  [[nodiscard]] Match find(std::uint64_t scan, AgreementCache* cache = nullptr) const noexcept;

  [[nodiscard]] std::span<const Index> suffixes() const noexcept { return suffixes_; }
  [[nodiscard]] std::span<const std::uint8_t> old_bytes() const noexcept { return old_; }
  [[nodiscard]] std::span<const std::uint8_t> new_bytes() const noexcept { return new_; }
  [[nodiscard]] const PeriodicRuns& old_runs() const noexcept { return old_runs_; }
  [[nodiscard]] const PeriodicRuns& new_runs() const noexcept { return new_runs_; }

  // Looks both inputs through for runs of periods above those of
  // old_runs() (PeriodicRuns::find_long), which searches then cross too:
  // about one pass over each, worth it only where long comparisons of
  // periodic data recur. Called at most once, by one thread, while any
  // others search; stops early once `control` (may be null) is cancelled;
  // without the memory for them, there are none.
  void add_long_runs(const TaskControl* control) const noexcept;
  // Empty until add_long_runs; read by the thread that called it.
  [[nodiscard]] const PeriodicRuns& old_long_runs() const noexcept { return long_runs_->old_runs; }
  [[nodiscard]] const PeriodicRuns& new_long_runs() const noexcept { return long_runs_->new_runs; }

 private:
  friend class SearchCursor<Index>;

  // A key is the first (up to) 7 bytes of a suffix, big-endian so that
  // integer order is byte order, over the number of those bytes present.
  static constexpr std::uint64_t kKeyBytes = 7;
  // The keys of the top levels, in blocks of three levels (a node, its
  // children and grandchildren: 7 keys) per 64-byte line, blocks in heap
  // order; nodes are numbered in heap order, the root 1, the children of k
  // 2k (lower part) and 2k + 1.
  static constexpr unsigned kLevelsPerBlock = 3;
  static constexpr std::size_t kKeysPerBlock = 8;

  MatchFinder(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
              std::span<const std::uint8_t> new_bytes) noexcept
      : suffixes_(suffixes), old_(old), new_(new_bytes) {}

  [[nodiscard]] static std::uint64_t key_of(std::span<const std::uint8_t> bytes, std::uint64_t position) noexcept;
  [[nodiscard]] std::uint64_t* block_of(std::size_t node) const noexcept;

  // The length of the common prefix of old[old_at, old_at + limit) and
  // new[new_at, new_at + limit), given that the first `from` bytes agree;
  // kUnlimited once more than `budget` bytes would have to be compared.
  [[nodiscard]] std::uint64_t common_length(std::uint64_t old_at, std::uint64_t new_at, std::uint64_t from,
                                            std::uint64_t limit, std::uint64_t& budget,
                                            AgreementCache* cache) const noexcept;
  [[nodiscard]] std::uint64_t skip_periodic(std::uint64_t old_at, std::uint64_t new_at, std::uint64_t from,
                                            std::uint64_t limit) const noexcept;
  [[nodiscard]] static std::uint64_t skip_long_periodic(const PeriodicRuns& old_runs, const PeriodicRuns& new_runs,
                                                        std::uint64_t old_at, std::uint64_t new_at, std::uint64_t from,
                                                        std::uint64_t limit) noexcept;

  // Filled once, then published; searches on any thread read it after an
  // acquire of `published`.
  struct LongRuns {
    std::atomic<bool> published{false};
    PeriodicRuns old_runs;
    PeriodicRuns new_runs;
  };

  std::span<const Index> suffixes_;
  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  // Filled as searches go: a key of 0 is not yet known (no probed suffix is
  // empty, so no key is 0); written and read with relaxed atomic accesses
  // by any number of threads, each writing the same value.
  HeapArray<std::uint64_t> key_storage_;
  std::uint64_t* keys_ = nullptr;  // key_storage_ aligned to a line
  unsigned top_levels_ = 0;
  PeriodicRuns old_runs_;
  PeriodicRuns new_runs_;
  bool runs_on_both_sides_ = false;
  std::unique_ptr<LongRuns> long_runs_;
};

// One search in progress, advanced one memory access at a time: each step
// uses what the previous one prefetched and prefetches what the next needs,
// so that steps of several cursors taken in turn overlap their misses.
template <class Index>
class SearchCursor {
 public:
  // Begins the search for new[scan, m). `budget` bounds the bytes compared
  // (kUnlimited: none); a search that would exceed it ends with gave_up().
  // `cache` (may be null) must outlive the search.
  void start(const MatchFinder<Index>& finder, std::uint64_t scan, std::uint64_t budget,
             AgreementCache* cache = nullptr) noexcept;

  // One step; false once the search is over.
  bool step(const MatchFinder<Index>& finder) noexcept;

  [[nodiscard]] bool gave_up() const noexcept { return gave_up_; }
  // The longest common prefix seen so far with any probed suffix.
  [[nodiscard]] std::uint64_t longest_seen() const noexcept { return longest_; }

  // The match, once done and not given up.
  [[nodiscard]] Match result(const MatchFinder<Index>& finder) const noexcept;

 private:
  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  enum class State : std::uint8_t { keys, position, compare, done };

  [[nodiscard]] std::size_t slot() const noexcept { return first_ + (count_ - 1) / 2; }
  [[nodiscard]] std::uint64_t known_prefix() const noexcept;
  void narrow(bool smaller, std::uint64_t prefix, std::uint64_t position) noexcept;
  void decide_by_keys(const MatchFinder<Index>& finder) noexcept;
  void compare(const MatchFinder<Index>& finder) noexcept;
  void load_position(const MatchFinder<Index>& finder) noexcept;
  void go_on(const MatchFinder<Index>& finder) noexcept;
  [[nodiscard]] std::uint64_t end_prefix(const MatchFinder<Index>& finder, std::size_t slot, std::uint64_t prefix,
                                         std::uint64_t& position) const noexcept;

  std::uint64_t target_key_ = 0;
  std::uint64_t scan_ = 0;
  std::uint64_t target_length_ = 0;
  std::uint64_t budget_ = 0;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t node_ = 0;  // heap number of the window's node while in the top levels, else 0
  unsigned level_ = 0;
  unsigned top_levels_ = 0;
  std::uint64_t first_prefix_ = 0;
  std::uint64_t last_prefix_ = kUnknown;
  std::uint64_t first_position_ = kUnknown;
  std::uint64_t last_position_ = kUnknown;
  std::uint64_t position_ = 0;            // of the suffix at slot() once loaded
  std::uint64_t key_skip_ = 0;            // bytes the keys showed to agree at slot()
  std::uint64_t* key_to_fill_ = nullptr;  // the unknown key of slot()'s node
  AgreementCache* cache_ = nullptr;
  std::size_t prefetched_low_ = 0;  // slots whose suffixes were prefetched
  std::size_t prefetched_high_ = 0;
  std::uint64_t longest_ = 0;
  State state_ = State::done;
  bool gave_up_ = false;
};

extern template class MatchFinder<std::int32_t>;
extern template class MatchFinder<std::int64_t>;
extern template class SearchCursor<std::int32_t>;
extern template class SearchCursor<std::int64_t>;

}  // namespace bindelta
