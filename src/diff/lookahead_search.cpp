#include "diff/lookahead_search.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "base/word_wait.h"
#include "diff/byte_words.h"

namespace bindelta {
namespace {

// A round gives each lane at least this many positions, and makes more
// parts than lanes only of at least kSharedPart: each part's lane starts
// from a guess, which costs a few searches before it walks as the scan.
constexpr std::uint64_t kMinPart = 64;
constexpr std::uint64_t kSharedPart = 512;
// A round over a chunk makes parts of at least this many positions: with
// the other threads at work on chunks of their own, a finer cut overlaps
// few more cache misses than its parts' guessed joins cost (bench/NOTES.md).
constexpr std::uint64_t kChunkPart = 512;
// Without workers the scan thread's rounds cover this many chunks: the
// longer a round, the less of it goes with some lanes idle at its end.
constexpr std::uint64_t kSoloRoundChunks = 2;
// The scan thread's own rounds aim at parts of this many of the scan's
// searches (measured: bench/NOTES.md).
constexpr std::uint64_t kSearchesPerPart = 32;
// Chunks shared among workers get no shorter than this (bench/NOTES.md).
constexpr std::uint64_t kShortestSharedChunk = 2048;
// Waking sleeping workers costs a system call; the scan does it when it
// passes a multiple of eight chunks, which keeps them well ahead.
constexpr std::uint64_t kWakeStride = 8;
// The slots' bytes follow the suffix array's size up to a bound: that of
// 256 chunks of 8192 positions, also once chunks shorten to 2048.
constexpr std::size_t kMaxSlots = 1024;

}  // namespace

template <class Index>
LookaheadSearch<Index>::LookaheadSearch(Key, const MatchFinder<Index>& finder, const SearchOptions& options,
                                        unsigned workers) noexcept
    : finder_(finder), options_(options), workers_(std::min(workers, kMaxWorkers)) {
  options_.lanes = std::clamp(options_.lanes, 1U, SearchOptions::kMaxLanes);
  // A chunk whose searches are slow holds its slot until the scan has left
  // it: the more workers, the shorter the chunks, so that such a stretch
  // spreads over them rather than having the others wait for the ring
  // while one thread works through it.
  const std::uint64_t shared = std::max(options_.chunk_positions / std::max(workers_, 1U),
                                        std::min(options_.chunk_positions, kShortestSharedChunk));
  options_.chunk_positions = std::max(shared, kMinPart);
  const std::uint64_t m = finder_.new_bytes().size();
  chunk_count_ = m / options_.chunk_positions + (m % options_.chunk_positions != 0 ? 1 : 0);
  round_positions_ = options_.chunk_positions * (workers_ == 0 ? kSoloRoundChunks : 1);
  // One chunk in work per thread and as many finished ahead of the scan at
  // least; more, up to a 32nd of the suffix array's size, absorb the
  // difference between chunks that need many searches and ones that need
  // few.
  if (workers_ > 0) {
    const std::size_t slot_bytes = options_.chunk_positions * sizeof(Entry);
    const std::size_t affordable = finder_.suffixes().size_bytes() / 32 / slot_bytes;
    slot_count_ = std::clamp<std::size_t>(affordable, 2 * (std::size_t{workers_} + 1), kMaxSlots);
  }
}

template <class Index>
std::unique_ptr<LookaheadSearch<Index>> LookaheadSearch<Index>::create(const MatchFinder<Index>& finder,
                                                                       const SearchOptions& options,
                                                                       unsigned workers) noexcept {
  std::unique_ptr<LookaheadSearch> search;
  try {
    search = std::make_unique<LookaheadSearch>(Key{}, finder, options, workers);
    search->slots_ = std::make_unique<Slot[]>(search->slot_count_);
    const std::size_t lanes = (std::size_t{search->workers_} + 1) * search->options_.lanes;
    search->lanes_ = std::make_unique<Lane[]>(lanes);
    search->parts_ = std::make_unique<Part[]>(lanes * kPartsPerLane);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const std::uint64_t k = search->options_.chunk_positions;
  const std::uint64_t round = search->round_positions_;
  // Bounds the products below, so that none of them overflows.
  const std::uint64_t limit = memory_limit() / sizeof(Entry);
  if (round > limit / (kMaxWorkers + 2) || k > limit / kMaxSlots) return nullptr;
  auto own_entries = HeapArray<Entry>::zeroed(round);
  if (!own_entries) return nullptr;
  search->own_entries_ = std::move(*own_entries);
  auto states = HeapArray<std::uint32_t>::zeroed(round * (std::size_t{search->workers_} + 1));
  if (!states) return nullptr;
  search->states_ = std::move(*states);
  touch_pages(search->own_entries_.data(), search->own_entries_.size() * sizeof(Entry));
  touch_pages(search->states_.data(), search->states_.size() * sizeof(std::uint32_t));
  if (search->slot_count_ > 0) {
    auto entries = HeapArray<Entry>::zeroed(search->slot_count_ * k);
    if (!entries) return nullptr;
    search->entries_ = std::move(*entries);
    touch_pages(search->entries_.data(), search->entries_.size() * sizeof(Entry));
  }
  // Chunk 0 is the scan's own, so its slot goes to chunk W at once.
  for (std::size_t i = 0; i < search->slot_count_; ++i) {
    search->slots_[i].free_for.store(i == 0 ? search->slot_count_ : i, std::memory_order_relaxed);
  }
  for (unsigned i = 0; i < search->workers_; ++i) {
    try {
      search->threads_[i] = std::thread([raw = search.get(), i] { raw->work(i); });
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
}

template <class Index>
void LookaheadSearch<Index>::signal() noexcept {
  epoch_.fetch_add(1, std::memory_order_release);
  wake_all(epoch_);
}

template <class Index>
auto LookaheadSearch<Index>::crew_of(unsigned thread) noexcept -> Crew {
  const std::size_t parts = std::size_t{options_.lanes} * kPartsPerLane;
  return {std::span<Lane>(lanes_.get() + std::size_t{thread} * options_.lanes, options_.lanes),
          std::span<Part>(parts_.get() + thread * parts, parts),
          states_.data() + std::size_t{thread} * round_positions_};
}

// ---- chunks ----

template <class Index>
void LookaheadSearch<Index>::work(unsigned worker) noexcept {
  const Crew crew = crew_of(worker);
  std::uint64_t claimed = kNone;
  for (;;) {
    // Read before looking at anything, so that no change made after the
    // look is missed by the wait below.
    const std::uint32_t seen = epoch_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    if (claimed == kNone) {
      claimed = next_chunk_.fetch_add(1, std::memory_order_relaxed);
      if (claimed >= chunk_count_) return;
    }
    switch (open_chunk(claimed)) {
      case Opening::opened:
        search_chunk(claimed, crew);
        claimed = kNone;
        break;
      case Opening::passed_over: claimed = kNone; break;
      case Opening::not_yet: wait_while(epoch_, seen); break;
    }
  }
}

// A chunk opens once its slot has been given up by the chunk W before it
// and the scan has left that chunk; a chunk the scan has reached is passed
// over.
template <class Index>
auto LookaheadSearch<Index>::open_chunk(std::uint64_t chunk) noexcept -> Opening {
  Slot& slot = slots_[chunk % slot_count_];
  if (slot.free_for.load(std::memory_order_acquire) != chunk) return Opening::not_yet;
  const std::uint64_t consumer = consumer_chunk_.load(std::memory_order_acquire);
  if (consumer + slot_count_ <= chunk) return Opening::not_yet;
  if (consumer >= chunk) {
    slot.free_for.store(chunk + slot_count_, std::memory_order_release);
    signal();
    return Opening::passed_over;
  }
  slot.complete.store(false, std::memory_order_relaxed);
  slot.chunk.store(chunk, std::memory_order_release);
  return Opening::opened;
}

template <class Index>
void LookaheadSearch<Index>::search_chunk(std::uint64_t chunk, const Crew& crew) noexcept {
  const std::uint64_t k = options_.chunk_positions;
  const std::size_t slot_index = chunk % slot_count_;
  Slot& slot = slots_[slot_index];
  const Round round{entries_.data() + slot_index * k,
                    chunk * k,
                    std::min<std::uint64_t>(chunk * k + k, finder_.new_bytes().size()),
                    &slot,
                    chunk,
                    scan_offset_.load(std::memory_order_relaxed)};
  run_round(round, nullptr, crew, kChunkPart);
  // Also when dropped: what is in is right, the rest reads as not visited.
  slot.complete.store(true, std::memory_order_release);
  slot.free_for.store(chunk + slot_count_, std::memory_order_release);
  signal();
}

// ---- rounds ----

// The crew's lanes over [round.begin, round.end), cut into parts that each
// free lane takes in order, the lanes taken in turn until all parts are
// done, then the fix-up walk; the first part starts from `exact` when given
// (whose scan() is round.begin), the others from a guess. A lane keeps its
// agreement cache from round to round: what it holds stays true.
template <class Index>
void LookaheadSearch<Index>::run_round(const Round& round, const ScanWalker* exact, const Crew& crew,
                                       std::uint64_t min_part) noexcept {
  const std::uint64_t length = round.end - round.begin;
  std::fill(round.entries, round.entries + length, Entry{Index{0}, kNotVisited});
  const std::uint64_t most =
      std::max(std::clamp<std::uint64_t>(length / min_part, 1, crew.lanes.size()),
               std::min<std::uint64_t>(length / std::max(min_part, kSharedPart), crew.parts.size()));
  const std::uint64_t part_length = length / most + (length % most != 0 ? 1 : 0);
  const std::span<Part> parts = crew.parts.first(length / part_length + (length % part_length != 0 ? 1 : 0));
  std::size_t taken = 0;
  const auto take_part = [&](Lane& lane) {
    if (taken == parts.size() || round_dropped(round)) {
      lane.part = nullptr;
      return;
    }
    const std::uint64_t start = round.begin + taken * part_length;
    // The alignment seldom changes within a round: a lane that joins with
    // the one the part before uses mostly falls into the scan's steps at
    // its first match.
    const std::int64_t offset = taken == 0 ? round.offset : parts[taken - 1].walker.offset();
    begin_part(taken == 0 ? exact : nullptr, lane, parts[taken], start, std::min(round.end, start + part_length),
               offset);
    ++taken;
  };
  const std::span<Lane> lanes = crew.lanes.first(std::min(crew.lanes.size(), parts.size()));
  for (Lane& lane : lanes) take_part(lane);
  for (bool busy = true; busy;) {
    busy = false;
    for (Lane& lane : lanes) {
      if (lane.part == nullptr) continue;
      busy = true;
      if (!lane.cursor.step(finder_) && !complete_search(round, crew, lane)) take_part(lane);
    }
  }
  fix_up(round, exact, crew, parts);
}

template <class Index>
void LookaheadSearch<Index>::begin_part(const ScanWalker* exact, Lane& lane, Part& part, std::uint64_t start,
                                        std::uint64_t end, std::int64_t offset) noexcept {
  part.end = end;
  part.walked_from = start;
  part.walker = exact != nullptr ? *exact : joining_at(start, offset);
  part.cache = &lane.cache;
  lane.part = &part;
  lane.cursor.start(finder_, start, options_.lane_budget, &lane.cache);
}

template <class Index>
ScanWalker LookaheadSearch<Index>::joining_at(std::uint64_t position, std::int64_t offset) const noexcept {
  // An alignment taken from further back may read before old here.
  if (offset < -static_cast<std::int64_t>(position)) offset = 0;
  return ScanWalker::joining_at(finder_.old_bytes(), finder_.new_bytes(), position, offset, slack());
}

template <class Index>
bool LookaheadSearch<Index>::round_dropped(const Round& round) const noexcept {
  return round.slot != nullptr &&
         (consumer_chunk_.load(std::memory_order_relaxed) > round.chunk || stop_.load(std::memory_order_relaxed));
}

template <class Index>
void LookaheadSearch<Index>::record(const Round& round, const Crew& crew, std::uint64_t position, const Match& match,
                                    std::uint32_t state) noexcept {
  if (match.length >= kNotVisited) return;  // too long to keep; the scan searches it again
  round.entries[position - round.begin] = {static_cast<Index>(match.position),
                                           static_cast<std::uint32_t>(match.length)};
  crew.states[position - round.begin] = state;
}

// Takes the finished search of `lane` and starts its next one; false once
// the lane's part is done (or the round dropped).
template <class Index>
bool LookaheadSearch<Index>::complete_search(const Round& round, const Crew& crew, Lane& lane) noexcept {
  if (round_dropped(round)) return false;
  Part& part = *lane.part;
  const std::uint64_t scan = part.walker.scan();
  if (lane.cursor.gave_up()) {
    // A very long match, left to the fix-up walk; join again behind it.
    const std::uint64_t next = scan + std::max<std::uint64_t>(1, lane.cursor.longest_seen());
    if (next >= part.end) return false;
    part.walker = joining_at(next, part.walker.offset());
    part.walked_from = next;
  } else {
    const Match match = lane.cursor.result(finder_);
    record(round, crew, scan, match, part.walker.fingerprint());
    part.walker.take(match);
    while (part.walker.due() == ScanWalker::Due::entry) part.walker.entry_written();
    if (part.walker.due() == ScanWalker::Due::done || part.walker.scan() >= part.end) return false;
  }
  lane.cursor.start(finder_, part.walker.scan(), options_.lane_budget, &lane.cache);
  return true;
}

// Walks the round's stretch part by part as the scan will (from `exact`,
// or else as the scan will once it walks as the first lane began): where
// the part's lane was at the same position in the same state (since it
// last joined on a guess), the rest of the part is that lane's, and the
// walk goes on from its end. What the walk searches itself, it searches
// with the agreement the part's lane has learnt.
template <class Index>
void LookaheadSearch<Index>::fix_up(const Round& round, const ScanWalker* exact, const Crew& crew,
                                    std::span<Part> parts) noexcept {
  ScanWalker walker = exact != nullptr ? *exact : joining_at(round.begin, round.offset);
  for (Part& part : parts) {
    while (walker.due() == ScanWalker::Due::search && walker.scan() < part.end) {
      if (round_dropped(round)) return;
      const std::uint64_t scan = walker.scan();
      const Entry& entry = round.entries[scan - round.begin];
      const bool searched = entry.length != kNotVisited;
      if (searched && scan >= part.walked_from && crew.states[scan - round.begin] == walker.fingerprint()) {
        walker = part.walker;
        break;
      }
      const Match match =
          searched ? Match{static_cast<std::uint64_t>(entry.position), entry.length} : finder_.find(scan, part.cache);
      if (!searched) record(round, crew, scan, match, walker.fingerprint());
      walker.take(match);
      while (walker.due() == ScanWalker::Due::entry) walker.entry_written();
    }
  }
}

// ---- the scan thread ----

template <class Index>
Match LookaheadSearch<Index>::at(const ScanWalker& walker) noexcept {
  const std::uint64_t scan = walker.scan();
  if (walker.offset() != scan_offset_.load(std::memory_order_relaxed)) {
    scan_offset_.store(walker.offset(), std::memory_order_relaxed);
  }
  if (scan >= own_begin_ && scan < own_end_) return from_own_round(scan);
  const std::uint64_t m = finder_.new_bytes().size();
  const std::uint64_t k = options_.chunk_positions;
  if (started_ == 0) {
    search_here(walker, std::min(m, scan + round_positions_));
    return from_own_round(scan);
  }
  const std::uint64_t chunk = scan / k;
  if (chunk != current_chunk_) enter_chunk(chunk);
  const std::uint64_t chunk_end = std::min(m, (chunk + 1) * k);
  for (;;) {
    Slot& slot = slots_[chunk % slot_count_];
    if (slot.chunk.load(std::memory_order_acquire) != chunk) {
      // Not begun: nobody else will get to it in time.
      search_here(walker, chunk_end);
      return from_own_round(scan);
    }
    if (slot.complete.load(std::memory_order_acquire)) return from_chunk(chunk, scan);
    if (!help()) break;
  }
  // In work, and nothing else to do: the next stretch, here.
  search_here(walker, std::min(chunk_end, scan + std::max(k / 4, kMinPart)));
  return from_own_round(scan);
}

template <class Index>
void LookaheadSearch<Index>::enter_chunk(std::uint64_t chunk) noexcept {
  const bool wake = chunk / kWakeStride != current_chunk_ / kWakeStride;
  current_chunk_ = chunk;
  consumer_chunk_.store(chunk, std::memory_order_release);
  if (wake) signal();
}

// Searches the next chunk nobody has claimed yet, when its slot is free.
template <class Index>
bool LookaheadSearch<Index>::help() noexcept {
  std::uint64_t chunk = next_chunk_.load(std::memory_order_relaxed);
  if (chunk >= chunk_count_ || current_chunk_ + slot_count_ <= chunk ||
      slots_[chunk % slot_count_].free_for.load(std::memory_order_acquire) != chunk ||
      !next_chunk_.compare_exchange_strong(chunk, chunk + 1, std::memory_order_relaxed)) {
    return false;
  }
  if (open_chunk(chunk) == Opening::opened) {
    search_chunk(chunk, crew_of(workers_));
  }
  return true;
}

template <class Index>
void LookaheadSearch<Index>::search_here(const ScanWalker& walker, std::uint64_t end) noexcept {
  // A part holds about kSearchesPerPart of the scan's searches, as many
  // positions as those took in the round before: where matches are long a
  // part of few searches would be mostly the cost of its guessed join.
  std::uint64_t min_part = kMinPart;
  if (own_answers_ > 0 && walker.scan() > own_begin_) {
    const std::uint64_t per_search = (std::min(walker.scan(), own_end_) - own_begin_) / own_answers_;
    min_part = std::max(min_part, per_search * kSearchesPerPart);
  }
  own_begin_ = walker.scan();
  own_end_ = end;
  own_answers_ = 0;
  run_round(Round{own_entries_.data(), own_begin_, own_end_, nullptr, kNone}, &walker, crew_of(workers_), min_part);
}

template <class Index>
Match LookaheadSearch<Index>::from_chunk(std::uint64_t chunk, std::uint64_t scan) noexcept {
  const std::uint64_t k = options_.chunk_positions;
  const Entry* entries = entries_.data() + (chunk % slot_count_) * k;
  const std::uint64_t at = scan - chunk * k;
  if (at + 16 < k) __builtin_prefetch(entries + at + 16);
  if (entries[at].length == kNotVisited) return finder_.find(scan, &cache_);
  ++from_workers_;
  return {static_cast<std::uint64_t>(entries[at].position), entries[at].length};
}

template <class Index>
Match LookaheadSearch<Index>::from_own_round(std::uint64_t scan) noexcept {
  ++own_answers_;
  const Entry& entry = own_entries_[scan - own_begin_];
  if (entry.length == kNotVisited) return finder_.find(scan, &cache_);
  return {static_cast<std::uint64_t>(entry.position), entry.length};
}

template class LookaheadSearch<std::int32_t>;
template class LookaheadSearch<std::int64_t>;

}  // namespace bindelta
