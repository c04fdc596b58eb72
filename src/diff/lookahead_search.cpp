#include "diff/lookahead_search.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

namespace bindelta {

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
  slot_count_ = options_.workers > 0 ? 2 * std::size_t{options_.workers} * options_.lanes : options_.lanes;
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
  if (search->options_.chunk_positions > memory_limit() / search->slot_count_) return nullptr;
  auto entries = HeapArray<Entry>::zeroed(search->slot_count_ * search->options_.chunk_positions);
  if (!entries) return nullptr;
  search->entries_ = std::move(*entries);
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
  if (std::getenv("BINDELTA_DEBUG")) std::fprintf(stderr, "lookahead: workers %u, from lanes %llu, searched here %llu, lane searches %llu, unvisited %llu\n", started_, (unsigned long long)from_lanes_, (unsigned long long)searched_here_, (unsigned long long)lane_searches_.load(), (unsigned long long)missed_);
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
    epoch_.wait(seen, std::memory_order_acquire);
  }
}

// Claims chunks in increasing order. A chunk starts once its slot has been
// given up by the chunk W before it and the scan has left that chunk; a
// chunk the scan has already reached is passed over.
template <class Index>
bool LookaheadSearch<Index>::open_next_chunk(Lane& lane) noexcept {
  for (;;) {
    if (lane.retired) return false;
    if (lane.claimed == kNone) {
      const std::uint64_t chunk = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunk_count_) {
        lane.retired = true;
        return false;
      }
      lane.claimed = chunk;
    }
    const std::uint64_t chunk = lane.claimed;
    const std::size_t slot_index = chunk % slot_count_;
    Slot& slot = slots_[slot_index];
    if (slot.free_for.load(std::memory_order_acquire) != chunk) return false;
    const std::uint64_t consumer = consumer_chunk_.load(std::memory_order_acquire);
    if (consumer + slot_count_ <= chunk) return false;
    lane.claimed = kNone;
    if (consumer >= chunk) {
      slot.free_for.store(chunk + slot_count_, std::memory_order_release);
      signal();
      continue;
    }
    const std::uint64_t start = chunk * options_.chunk_positions;
    lane.slot = &slot;
    open_chunk(lane, chunk, slot_index,
               ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(), start, 0));
    return true;
  }
}

template <class Index>
void LookaheadSearch<Index>::open_chunk(Lane& lane, std::uint64_t chunk, std::size_t slot_index,
                                        const ScanWalker& walker) noexcept {
  const std::uint64_t k = options_.chunk_positions;
  lane.chunk = chunk;
  lane.chunk_start = chunk * k;
  lane.chunk_end = std::min<std::uint64_t>(lane.chunk_start + k, finder_.new_bytes().size());
  lane.entries = entries_.data() + slot_index * k;
  std::fill(lane.entries, lane.entries + k, Entry{Index{0}, kNotVisited});
  lane.walker = walker;
  lane.active = true;
  if (lane.slot != nullptr) {
    lane.slot->covered.store(lane.walker.scan(), std::memory_order_relaxed);
    lane.slot->chunk.store(chunk, std::memory_order_release);
  }
  begin_search(lane);
}

// ---- one lane ----

template <class Index>
void LookaheadSearch<Index>::begin_search(Lane& lane) noexcept {
  lane.cursor.start(finder_, lane.walker.scan(), options_.lane_budget);
}

template <class Index>
void LookaheadSearch<Index>::step(Lane& lane) noexcept {
  if (!lane.cursor.step(finder_)) complete_search(lane);
}

template <class Index>
void LookaheadSearch<Index>::complete_search(Lane& lane) noexcept {
  lane_searches_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t scan = lane.walker.scan();
  if (lane.slot != nullptr && consumer_position_.load(std::memory_order_relaxed) >= scan) {
    close_chunk(lane, false);  // overtaken: the scan searches this chunk itself
    return;
  }
  if (lane.cursor.gave_up()) {
    // A very long match; the scan will search it. Join again behind it.
    const std::uint64_t next = scan + std::max<std::uint64_t>(1, lane.cursor.longest_seen());
    if (next >= lane.chunk_end) {
      close_chunk(lane, true);
      return;
    }
    lane.walker = ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(), next, 0);
  } else {
    const Match match = lane.cursor.result(finder_);
    if (match.length < kNotVisited) {
      lane.entries[scan - lane.chunk_start] = {static_cast<Index>(match.position),
                                               static_cast<std::uint32_t>(match.length)};
    }
    lane.walker.take(match);
    while (lane.walker.due() == ScanWalker::Due::entry) lane.walker.entry_written();
    if (lane.walker.due() == ScanWalker::Due::done || lane.walker.scan() >= lane.chunk_end) {
      close_chunk(lane, true);
      return;
    }
  }
  if (lane.slot != nullptr) lane.slot->covered.store(lane.walker.scan(), std::memory_order_release);
  begin_search(lane);
}

template <class Index>
void LookaheadSearch<Index>::close_chunk(Lane& lane, bool complete) noexcept {
  lane.active = false;
  if (lane.slot == nullptr) return;
  if (complete) lane.slot->covered.store(lane.chunk_end, std::memory_order_release);
  lane.slot->free_for.store(lane.chunk + slot_count_, std::memory_order_release);
  lane.slot = nullptr;
  signal();
}

// ---- the scan thread ----

template <class Index>
void LookaheadSearch<Index>::enter_chunk(std::uint64_t chunk, std::uint64_t position) noexcept {
  current_chunk_ = chunk;
  slot_ready_ = false;
  covered_seen_ = 0;
  consumer_position_.store(position, std::memory_order_relaxed);
  consumer_chunk_.store(chunk, std::memory_order_release);
  signal();
}

template <class Index>
Match LookaheadSearch<Index>::at(const ScanWalker& walker) noexcept {
  const std::uint64_t scan = walker.scan();
  const std::uint64_t chunk = scan / options_.chunk_positions;
  if (started_ == 0) return at_alone(walker, chunk);
  if (chunk != current_chunk_) enter_chunk(chunk, scan);
  const std::size_t slot_index = chunk % slot_count_;
  Slot& slot = slots_[slot_index];
  if (!slot_ready_) slot_ready_ = slot.chunk.load(std::memory_order_acquire) == chunk;
  if (slot_ready_) {
    if (covered_seen_ <= scan) covered_seen_ = slot.covered.load(std::memory_order_acquire);
    if (covered_seen_ > scan) {
      const Entry& entry =
          entries_[slot_index * options_.chunk_positions + (scan - chunk * options_.chunk_positions)];
      if (entry.length != kNotVisited) {
        ++from_lanes_;
        return {static_cast<std::uint64_t>(entry.position), entry.length};
      }
      ++missed_;
    }
  }
  // Lanes behind this position give up their chunk when they see it.
  consumer_position_.store(scan, std::memory_order_relaxed);
  ++searched_here_;
  return finder_.find(scan);
}

template <class Index>
Match LookaheadSearch<Index>::at_alone(const ScanWalker& walker, std::uint64_t chunk) noexcept {
  if (chunk < round_begin_ || chunk >= round_end_) run_round(walker, chunk);
  const std::uint64_t scan = walker.scan();
  const Entry& entry = entries_[(chunk - round_begin_) * options_.chunk_positions +
                                (scan - chunk * options_.chunk_positions)];
  if (entry.length != kNotVisited) {
    ++from_lanes_;
    return {static_cast<std::uint64_t>(entry.position), entry.length};
  }
  ++searched_here_;
  return finder_.find(scan);
}

// Lanes over this chunk and the ones after it, run to the end on this
// thread; the first follows the scan from where it stands.
template <class Index>
void LookaheadSearch<Index>::run_round(const ScanWalker& walker, std::uint64_t chunk) noexcept {
  round_begin_ = chunk;
  round_end_ = std::min<std::uint64_t>(chunk + options_.lanes, chunk_count_);
  std::array<Lane, LookaheadOptions::kMaxLanes> lanes{};
  for (std::uint64_t c = round_begin_; c < round_end_; ++c) {
    const std::size_t i = c - round_begin_;
    const ScanWalker start = c == chunk ? walker
                                        : ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(),
                                                                 c * options_.chunk_positions, 0);
    open_chunk(lanes[i], c, i, start);
  }
  const std::span<Lane> group(lanes.data(), round_end_ - round_begin_);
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
