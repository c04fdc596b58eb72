#include "diff/lookahead_search.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <chrono>
static double now_ms() { static auto t0 = std::chrono::steady_clock::now(); return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3; }
static double g_claim[20000], g_open[20000], g_close[20000]; static double g_round, g_find, g_at; static unsigned long g_rounds, g_finds, g_worker;
struct Tm { double& d; std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now(); ~Tm() { d += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(); } };

namespace bindelta {
namespace {

// A lane of a round goes on past its own stretch until it meets a position
// the next lane has searched, by at most this many positions: the next
// lane started from a guess and may not have visited the scan's first
// positions there.
constexpr std::uint64_t kOverrun = 64;
// A round of the scan thread gives each lane at least this many positions.
constexpr std::uint64_t kMinPart = 64;
constexpr std::uint64_t kWakeStride = 8;

}  // namespace

template <class Index>
LookaheadSearch<Index>::LookaheadSearch(Key, const MatchFinder<Index>& finder,
                                        const LookaheadOptions& options) noexcept
    : finder_(finder), options_(options) {
  options_.workers = std::min(options_.workers, LookaheadOptions::kMaxWorkers);
  options_.lanes = std::clamp(options_.lanes, 1U, LookaheadOptions::kMaxLanes);
  options_.chunk_positions = std::max<std::uint64_t>(options_.chunk_positions, 1);
  const std::uint64_t m = finder_.new_bytes().size();
  chunk_count_ = m / options_.chunk_positions + (m % options_.chunk_positions != 0 ? 1 : 0);
  // Room for every lane of every worker plus as many chunks finished ahead.
  slot_count_ = 2 * std::size_t{options_.workers} * options_.lanes;
}

template <class Index>
std::unique_ptr<LookaheadSearch<Index>> LookaheadSearch<Index>::create(const MatchFinder<Index>& finder,
                                                                        const LookaheadOptions& options) noexcept {
  std::unique_ptr<LookaheadSearch> search;
  try {
    search = std::make_unique<LookaheadSearch>(Key{}, finder, options);
    search->slots_ = std::make_unique<Slot[]>(search->slot_count_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const std::uint64_t k = search->options_.chunk_positions;
  if (k > memory_limit() / LookaheadOptions::kMaxLanes / sizeof(Entry)) return nullptr;
  auto round_entries = HeapArray<Entry>::zeroed(k * search->options_.lanes);
  if (!round_entries) return nullptr;
  search->round_entries_ = std::move(*round_entries);
  if (search->slot_count_ > 0) {
    auto entries = HeapArray<Entry>::zeroed(search->slot_count_ * k);
    if (!entries) return nullptr;
    search->entries_ = std::move(*entries);
  }
  // Chunk 0 is the scan's own, so its slot goes to chunk W at once.
  for (std::size_t i = 0; i < search->slot_count_; ++i) {
    search->slots_[i].free_for.store(i == 0 ? search->slot_count_ : i, std::memory_order_relaxed);
  }
  for (unsigned i = 0; i < search->options_.workers; ++i) {
    try {
      search->threads_[i] = std::thread([raw = search.get()] { raw->work(); });
    } catch (const std::system_error&) {
      break;
    }
    ++search->started_;
  }
  return search;
}

template <class Index>
LookaheadSearch<Index>::~LookaheadSearch() {
  stop_.store(true, std::memory_order_release);
  signal();
  for (unsigned i = 0; i < started_; ++i) threads_[i].join();
  if (getenv("BINDELTA_CHUNKS")) for (int c = 1; c < 9941; ++c) fprintf(stderr, "chunk %d claim %.3f open %.3f close %.3f\n", c, g_claim[c], g_open[c], g_close[c]);
  if (getenv("BINDELTA_DEBUG")) fprintf(stderr, "at %.3f round %.3f (%lu) find %.3f (%lu) worker %lu\n", g_at, g_round, g_rounds, g_find, g_finds, g_worker);
}

template <class Index>
void LookaheadSearch<Index>::signal() noexcept {
  epoch_.fetch_add(1, std::memory_order_release);
  epoch_.notify_all();
}

// ---- worker threads ----

template <class Index>
void LookaheadSearch<Index>::work() noexcept {
  std::array<Lane, LookaheadOptions::kMaxLanes> lanes{};
  const std::span<Lane> group(lanes.data(), options_.lanes);
  for (;;) {
    // Read before looking at anything, so that no change made after the
    // look is missed by the wait below.
    const std::uint32_t seen = epoch_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    bool busy = false;
    bool waiting = false;
    for (Lane& lane : group) {
      if (!lane.active && !open_next_chunk(lane)) {
        waiting = waiting || !lane.retired;
        continue;
      }
      step(lane);
      busy = true;
    }
    if (busy) continue;
    if (!waiting) return;
    { static std::atomic<int> nw; nw++; double w = 0; { Tm t{w}; epoch_.wait(seen, std::memory_order_acquire); } static std::atomic<long> us; us += long(w * 1e6); if (getenv("BINDELTA_WAIT") && nw % 100 == 0) fprintf(stderr, "waits %d total %ld us\n", nw.load(), us.load()); }
  }
}

// Claims chunks in increasing order. A chunk starts once its slot has been
// given up by the chunk W before it and the scan has left that chunk; a
// chunk the scan has already reached is passed over.
template <class Index>
bool LookaheadSearch<Index>::open_next_chunk(Lane& lane) noexcept {
  const std::uint64_t k = options_.chunk_positions;
  for (;;) {
    if (lane.retired) return false;
    if (lane.claimed == kNone) {
      const std::uint64_t chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunk_count_) {
        lane.retired = true;
        return false;
      }
      lane.claimed = chunk;
      if (chunk < 20000) g_claim[chunk] = now_ms();
    }
    const std::uint64_t chunk = lane.claimed;
    const std::size_t slot_index = chunk % slot_count_;
    Slot& slot = slots_[slot_index];
    static std::atomic<long> r1, r2; 
    if (slot.free_for.load(std::memory_order_acquire) != chunk) { if (getenv("BINDELTA_WAIT") && ++r1 % 10000 == 0) fprintf(stderr, "free_for block %ld (chunk %lu free_for %lu consumer %lu)\n", r1.load(), chunk, slot.free_for.load(), consumer_chunk_.load()); return false; }
    const std::uint64_t consumer = consumer_chunk_.load(std::memory_order_acquire);
    if (consumer + slot_count_ <= chunk) { if (getenv("BINDELTA_WAIT") && ++r2 % 10000 == 0) fprintf(stderr, "ring block %ld\n", r2.load()); return false; }
    lane.claimed = kNone;
    if (chunk < 20000) g_open[chunk] = now_ms();
    if (consumer >= chunk) {
      slot.free_for.store(chunk + slot_count_, std::memory_order_release);
      signal();
      continue;
    }
    lane.slot = &slot;
    lane.chunk = chunk;
    lane.base = chunk * k;
    lane.part_end = std::min<std::uint64_t>(lane.base + k, finder_.new_bytes().size());
    lane.hard_end = lane.part_end;
    lane.entries = entries_.data() + slot_index * k;
    std::fill(lane.entries, lane.entries + k, Entry{Index{0}, kNotVisited});
    slot.covered.store(lane.base, std::memory_order_relaxed);
    slot.chunk.store(chunk, std::memory_order_release);
    start_lane(lane, ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(), lane.base, 0));
    return true;
  }
}

// ---- one lane ----

template <class Index>
void LookaheadSearch<Index>::start_lane(Lane& lane, const ScanWalker& walker) noexcept {
  lane.walker = walker;
  lane.active = true;
  lane.cursor.start(finder_, lane.walker.scan(), options_.lane_budget);
}

template <class Index>
void LookaheadSearch<Index>::step(Lane& lane) noexcept {
  if (!lane.cursor.step(finder_)) complete_search(lane);
}

template <class Index>
bool LookaheadSearch<Index>::stops_at(const Lane& lane, std::uint64_t position) const noexcept {
  if (position >= lane.hard_end) return true;
  if (position < lane.part_end) return false;
  return position >= lane.part_end + kOverrun || lane.entries[position - lane.base].length != kNotVisited;
}

template <class Index>
void LookaheadSearch<Index>::complete_search(Lane& lane) noexcept {
  const std::uint64_t scan = lane.walker.scan();
  if (lane.slot != nullptr && consumer_position_.load(std::memory_order_relaxed) >= scan) {
    close_chunk(lane, false);  // overtaken: the scan covers this chunk itself
    return;
  }
  if (lane.cursor.gave_up()) {
    // A very long match; the scan will search it. Join again behind it.
    const std::uint64_t next = scan + std::max<std::uint64_t>(1, lane.cursor.longest_seen());
    if (next >= lane.part_end) {
      close_chunk(lane, true);
      return;
    }
    lane.walker = ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(), next, 0);
  } else {
    const Match match = lane.cursor.result(finder_);
    if (match.length < kNotVisited) {
      lane.entries[scan - lane.base] = {static_cast<Index>(match.position), static_cast<std::uint32_t>(match.length)};
    }
    lane.walker.take(match);
    while (lane.walker.due() == ScanWalker::Due::entry) lane.walker.entry_written();
    if (lane.walker.due() == ScanWalker::Due::done || stops_at(lane, lane.walker.scan())) {
      close_chunk(lane, true);
      return;
    }
  }
  if (lane.slot != nullptr) lane.slot->covered.store(lane.walker.scan(), std::memory_order_release);
  lane.cursor.start(finder_, lane.walker.scan(), options_.lane_budget);
}

template <class Index>
void LookaheadSearch<Index>::close_chunk(Lane& lane, bool complete) noexcept {
  lane.active = false;
  if (lane.slot == nullptr) return;
  if (complete) lane.slot->covered.store(lane.hard_end, std::memory_order_release);
  if (lane.chunk < 20000) g_close[lane.chunk] = now_ms();
  lane.slot->free_for.store(lane.chunk + slot_count_, std::memory_order_release);
  lane.slot = nullptr;
  signal();
}

// ---- the scan thread ----

template <class Index>
Match LookaheadSearch<Index>::at(const ScanWalker& walker) noexcept {
  Tm tm{g_at};
  const std::uint64_t scan = walker.scan();
  if (scan >= round_begin_ && scan < round_end_) return from_round(scan);
  const std::uint64_t m = finder_.new_bytes().size();
  const std::uint64_t k = options_.chunk_positions;
  if (started_ == 0) {
    const std::uint64_t end = std::min(m, scan + k * options_.lanes);
    run_round(walker, end, std::clamp<std::uint64_t>((end - scan) / kMinPart, 1, options_.lanes));
    return from_round(scan);
  }
  if (Match match; from_worker(scan, match)) return match;
  // No worker has got here yet: cover the rest of the chunk here, and let
  // the chunk's lane see that it has been overtaken.
  const std::uint64_t end = std::min(m, (scan / k + 1) * k);
  const std::uint64_t parts = std::min<std::uint64_t>(options_.lanes, (end - scan) / kMinPart);
  consumer_position_.store(end - 1, std::memory_order_relaxed);
  if (parts <= 1) { ++g_finds; Tm t{g_find}; return finder_.find(scan); }
  ++g_rounds; Tm t{g_round};
  static auto t0 = std::chrono::steady_clock::now();
  if (getenv("BINDELTA_TRACE")) fprintf(stderr, "round %lu %lu +%.3fms\n", (unsigned long)scan, (unsigned long)(end - scan), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3);
  run_round(walker, end, parts);
  return from_round(scan);
}

template <class Index>
bool LookaheadSearch<Index>::from_worker(std::uint64_t scan, Match& match) noexcept {
  const std::uint64_t k = options_.chunk_positions;
  const std::uint64_t chunk = scan / k;
  if (chunk != current_chunk_) {
    current_chunk_ = chunk;
    slot_ready_ = false;
    covered_seen_ = 0;
    consumer_position_.store(scan, std::memory_order_relaxed);
    consumer_chunk_.store(chunk, std::memory_order_release);
    // Waking workers costs a system call each time; lanes are rarely more
    // than a ring ahead, so a wake-up every few chunks keeps them going.
    if (chunk % kWakeStride == 0) signal();
  }
  const std::size_t slot_index = chunk % slot_count_;
  Slot& slot = slots_[slot_index];
  if (!slot_ready_) slot_ready_ = slot.chunk.load(std::memory_order_acquire) == chunk;
  if (!slot_ready_) return false;
  if (covered_seen_ <= scan) covered_seen_ = slot.covered.load(std::memory_order_acquire);
  if (covered_seen_ <= scan) return false;
  const Entry& entry = entries_[slot_index * k + (scan - chunk * k)];
  if (entry.length == kNotVisited) return false;
  ++from_workers_; ++g_worker;
  match = {static_cast<std::uint64_t>(entry.position), entry.length};
  return true;
}

template <class Index>
Match LookaheadSearch<Index>::from_round(std::uint64_t scan) noexcept {
  const Entry& entry = round_entries_[scan - round_begin_];
  if (entry.length != kNotVisited) return {static_cast<std::uint64_t>(entry.position), entry.length};
  return finder_.find(scan);
}

// Lanes over [walker.scan(), end) in `parts` stretches, run to the end on
// this thread; the first follows the scan from where it stands.
template <class Index>
void LookaheadSearch<Index>::run_round(const ScanWalker& walker, std::uint64_t end, std::uint64_t parts) noexcept {
  const std::uint64_t begin = walker.scan();
  round_begin_ = begin;
  round_end_ = end;
  std::fill(round_entries_.data(), round_entries_.data() + (end - begin), Entry{Index{0}, kNotVisited});
  const std::uint64_t part = (end - begin) / parts + ((end - begin) % parts != 0 ? 1 : 0);
  std::array<Lane, LookaheadOptions::kMaxLanes> lanes{};
  std::size_t used = 0;
  for (std::uint64_t start = begin; start < end; start += part) {
    Lane& lane = lanes[used++];
    lane.entries = round_entries_.data();
    lane.base = begin;
    lane.part_end = std::min(end, start + part);
    lane.hard_end = end;
    start_lane(lane, start == begin ? walker
                                    : ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(), start, 0));
  }
  const std::span<Lane> group(lanes.data(), used);
  for (bool busy = true; busy;) {
    busy = false;
    for (Lane& lane : group) {
      if (!lane.active) continue;
      step(lane);
      busy = true;
    }
  }
}

template class LookaheadSearch<std::int32_t>;
template class LookaheadSearch<std::int64_t>;

}  // namespace bindelta
