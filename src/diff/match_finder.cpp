#include "diff/match_finder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "diff/byte_words.h"

namespace bindelta {
namespace {

// Levels of the binary search whose probes are decided by a key: whole
// blocks of three levels, at most six (37449 lines, 2.3 MiB), and no more
// than about bit_width(n) - 7, which keeps the table below a fiftieth of
// the suffix array's size.
constexpr unsigned kMaxTopLevels = 18;
// Comparisons that establish at least this many agreeing bytes teach the
// agreement cache.
constexpr std::uint64_t kLearnedLength = 256;

// For 1,000,001 slots the width is 20, so 13 levels are allowed and 12 kept, a whole number of
// blocks. Below 512 slots the answer is 0 and searches start without keys.
unsigned top_levels_for(std::size_t slots) noexcept {
  const auto width = static_cast<unsigned>(std::bit_width(slots));
  const unsigned levels = std::min(kMaxTopLevels, width > 7 ? width - 7 : 0);
  return levels - levels % 3;
}

// The place of heap node `node` in the heap order of its key block.
std::size_t place_in_block(std::size_t node) noexcept {
  // The low `depth` bits of the node are its path down from the block's root. Node 45 (binary
  // 101101) is on level 5, so depth 2, and gets place 4 | 1 = 5. Places run from 1 to 7; word 0 of
  // a block stays unused.
  const auto depth = (static_cast<unsigned>(std::bit_width(node)) - 1) % 3;
  return (std::size_t{1} << depth) | (node & ((std::size_t{1} << depth) - 1));
}

}  // namespace

template <class Index>
IoResult<MatchFinder<Index>> MatchFinder<Index>::create(std::span<const Index> suffixes,
                                                        std::span<const std::uint8_t> old,
                                                        std::span<const std::uint8_t> new_bytes,
                                                        InputRuns runs) noexcept {
  MatchFinder finder(suffixes, old, new_bytes);
  finder.top_levels_ = top_levels_for(suffixes.size());
  std::size_t blocks = 0;
  for (unsigned level = 0; level < finder.top_levels_; level += kLevelsPerBlock) {
    blocks += std::size_t{1} << level;
  }
  BD_TRY(storage, HeapArray<std::uint64_t>::zeroed((blocks + 1) * kKeysPerBlock));
  finder.key_storage_ = std::move(*storage);
  const auto base = reinterpret_cast<std::uintptr_t>(finder.key_storage_.data());
  const std::size_t misalignment = (64 - base % 64) % 64;
  finder.keys_ = finder.key_storage_.data() + misalignment / sizeof(std::uint64_t);
  touch_pages(finder.key_storage_.data(), finder.key_storage_.size() * sizeof(std::uint64_t));

  finder.old_runs_ = std::move(runs.old_runs);
  finder.new_runs_ = std::move(runs.new_runs);
  finder.runs_on_both_sides_ = !finder.old_runs_.empty() && !finder.new_runs_.empty();
  finder.long_runs_.reset(new (std::nothrow) LongRuns);
  if (finder.long_runs_ == nullptr) return std::unexpected(out_of_memory_error());
  return finder;
}

// Requires position <= bytes.size(), or the subtraction wraps. At most 7 bytes are copied, so
// after the swap the lowest byte is zero and takes the count: a suffix "ab" becomes
// 0x6162000000000002. The count tells padding from real zero bytes.
template <class Index>
std::uint64_t MatchFinder<Index>::key_of(std::span<const std::uint8_t> bytes, std::uint64_t position) noexcept {
  const std::uint64_t present = std::min<std::uint64_t>(kKeyBytes, bytes.size() - position);
  std::array<std::uint8_t, 8> block{};
  if (present > 0) std::memcpy(block.data(), bytes.data() + position, present);
  return __builtin_bswap64(load_word(block.data())) | present;
}

// Node k at level d lies in the block rooted at its ancestor on level
// 3 * (d / 3), at the place it has in that block's own heap order.
template <class Index>
std::uint64_t* MatchFinder<Index>::block_of(std::size_t node) const noexcept {
  // For node 45 on level 5 the root level is 3 and the root 45 >> 2 = 11. One block lies above
  // that level and 11 is the fourth root on it, so the block index is 1 + 11 - 8 = 4.
  const auto level = static_cast<unsigned>(std::bit_width(node)) - 1;
  const unsigned root_level = level - level % kLevelsPerBlock;
  const std::size_t root = node >> (level - root_level);
  const std::size_t blocks_above = ((std::size_t{1} << root_level) - 1) / 7;
  return keys_ + (blocks_above + root - (std::size_t{1} << root_level)) * kKeysPerBlock;
}

template <class Index>
void MatchFinder<Index>::add_long_runs(const TaskControl* control) const noexcept {
  LongRuns& runs = *long_runs_;
  if (runs.published.load(std::memory_order_relaxed)) return;
  auto old_runs = PeriodicRuns::find_long(old_, old_runs_, control);
  auto new_runs = PeriodicRuns::find_long(new_, new_runs_, control);
  if (!old_runs || !new_runs) return;
  runs.old_runs = std::move(*old_runs);
  runs.new_runs = std::move(*new_runs);
  runs.published.store(true, std::memory_order_release);
}

template <class Index>
Match MatchFinder<Index>::find(std::uint64_t scan, AgreementCache* cache) const noexcept {
  SearchCursor<Index> cursor;
  cursor.start(*this, scan, kUnlimited, cache);
  while (cursor.step(*this)) {
  }
  return cursor.result(*this);
}

template <class Index>
std::uint64_t MatchFinder<Index>::common_length(std::uint64_t old_at, std::uint64_t new_at, std::uint64_t from,
                                                std::uint64_t limit, std::uint64_t& budget,
                                                AgreementCache* cache) const noexcept {
  const std::uint8_t* a = old_.data() + old_at;
  const std::uint8_t* b = new_.data() + new_at;
  const std::int64_t offset = static_cast<std::int64_t>(old_at) - static_cast<std::int64_t>(new_at);
  bool consulted = cache == nullptr;
  const LongRuns* long_runs = long_runs_->published.load(std::memory_order_acquire) ? long_runs_.get() : nullptr;
  std::uint64_t i = from;
  // Long agreement is what the cache remembers.
  const auto done = [&](std::uint64_t length) {
    if (cache != nullptr && length - from >= kLearnedLength) cache->learn(offset, new_at, new_at + length);
    return length;
  };
  while (limit - i >= 64) {
    if (budget < 64) {
      done(i);  // what agreed so far still teaches
      return kUnlimited;
    }
    budget -= 64;
    for (std::uint64_t k = 0; k < 64; k += 8) {
      if (const std::uint64_t difference = load_word(a + i + k) ^ load_word(b + i + k); difference != 0) {
        return done(i + k + first_difference(difference));
      }
    }
    i += 64;
    if (!consulted) {
      consulted = true;
      i = std::min(limit, std::max(i, cache->agrees_until(offset, new_at + i) - new_at));
    }
    if (runs_on_both_sides_ && old_runs_.may_hold(old_at + i) && new_runs_.may_hold(new_at + i)) {
      i = skip_periodic(old_at, new_at, i, limit);
    } else if (long_runs != nullptr && long_runs->old_runs.may_hold(old_at + i) &&
               long_runs->new_runs.may_hold(new_at + i)) {
      i = skip_long_periodic(long_runs->old_runs, long_runs->new_runs, old_at, new_at, i, limit);
    }
  }
  for (; limit - i >= 8; i += 8) {
    if (const std::uint64_t difference = load_word(a + i) ^ load_word(b + i); difference != 0) {
      return done(i + first_difference(difference));
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return done(i);
}

// With the first `from` (>= 8) bytes agreeing, both sides inside runs of the
// same period p that began at least p bytes back keep agreeing until the
// first of the two runs ends.
template <class Index>
std::uint64_t MatchFinder<Index>::skip_periodic(std::uint64_t old_at, std::uint64_t new_at, std::uint64_t from,
                                                std::uint64_t limit) const noexcept {
  // Looking up the run kMaxPeriod bytes back ensures that it began at least one period before
  // `from`. With old_at 1000, new_at 400, from 64 and runs ending at 3000 in old and 1400 in new,
  // the agreement reaches min(2000, 1000) = 1000, if limit allows.
  const PeriodicRuns::Run* old_run = old_runs_.around(old_at + from - PeriodicRuns::kMaxPeriod);
  if (old_run == nullptr || old_run->end <= old_at + from) return from;
  const PeriodicRuns::Run* new_run = new_runs_.around(new_at + from - PeriodicRuns::kMaxPeriod);
  if (new_run == nullptr || new_run->period != old_run->period || new_run->end <= new_at + from) return from;
  return std::max(from, std::min({old_run->end - old_at, new_run->end - new_at, limit}));
}

// The same for runs of longer periods, which need the whole period behind
// `from` to agree, and inside both runs.
template <class Index>
std::uint64_t MatchFinder<Index>::skip_long_periodic(const PeriodicRuns& old_runs, const PeriodicRuns& new_runs,
                                                     std::uint64_t old_at, std::uint64_t new_at, std::uint64_t from,
                                                     std::uint64_t limit) noexcept {
  const PeriodicRuns::Run* old_run = old_runs.around(old_at + from);
  if (old_run == nullptr || from < old_run->period || old_run->start > old_at + from - old_run->period) return from;
  const PeriodicRuns::Run* new_run = new_runs.around(new_at + from);
  if (new_run == nullptr || new_run->period != old_run->period || new_run->start > new_at + from - new_run->period) {
    return from;
  }
  return std::max(from, std::min({old_run->end - old_at, new_run->end - new_at, limit}));
}

template <class Index>
void SearchCursor<Index>::start(const MatchFinder<Index>& finder, std::uint64_t scan, std::uint64_t budget,
                                AgreementCache* cache) noexcept {
  scan_ = scan;
  cache_ = cache;
  target_length_ = finder.new_.size() - scan;
  target_key_ = MatchFinder<Index>::key_of(finder.new_, scan);
  budget_ = budget;
  first_ = 0;
  count_ = finder.suffixes_.size();
  top_levels_ = finder.top_levels_;
  node_ = top_levels_ > 0 ? 1 : 0;
  level_ = 0;
  first_prefix_ = 0;  // slot 0 holds the empty suffix
  last_prefix_ = kUnknown;
  first_position_ = kUnknown;
  last_position_ = kUnknown;
  key_skip_ = 0;
  key_to_fill_ = nullptr;
  prefetched_low_ = kNoSlot;
  prefetched_high_ = kNoSlot;
  longest_ = 0;
  gave_up_ = false;
  // The top block is always in cache: no step to wait for it.
  if (count_ >= 3 && node_ != 0) {
    decide_by_keys(finder);
  } else {
    go_on(finder);
  }
}

template <class Index>
bool SearchCursor<Index>::step(const MatchFinder<Index>& finder) noexcept {
  switch (state_) {
    case State::keys: decide_by_keys(finder); break;
    case State::position: load_position(finder); break;
    case State::compare: compare(finder); break;
    case State::done: break;
  }
  return state_ != State::done;
}

// Both ends share the shorter of their prefixes with the target, so every suffix sorted between
// them shares it too: ends of 12 and 9 bytes give 9. An unknown end counts as 0. Keys that agreed
// in full may raise this to 7.
template <class Index>
std::uint64_t SearchCursor<Index>::known_prefix() const noexcept {
  return std::max(key_skip_, std::min(first_prefix_, last_prefix_ == kUnknown ? 0 : last_prefix_));
}

// Without branches on `smaller`: which way a search goes is as good as
// random, and a mispredicted branch at every level would cost more than the
// level's work.
template <class Index>
void SearchCursor<Index>::narrow(bool smaller, std::uint64_t prefix, std::uint64_t position) noexcept {
  const std::size_t mid = (count_ - 1) / 2;
  const std::uint64_t low = 0 - static_cast<std::uint64_t>(smaller);
  const auto pick = [low](std::uint64_t if_smaller, std::uint64_t otherwise) {
    return (if_smaller & low) | (otherwise & ~low);
  };
  longest_ = std::max(longest_, prefix);
  first_ += mid & low;
  count_ = pick(count_ - mid, mid + 1);
  first_prefix_ = pick(prefix, first_prefix_);
  first_position_ = pick(position, first_position_);
  last_prefix_ = pick(last_prefix_, prefix);
  last_position_ = pick(last_position_, position);
  key_skip_ = 0;
  ++level_;
  if (node_ != 0) node_ = level_ < top_levels_ ? 2 * node_ + (smaller ? 1 : 0) : 0;
}

// Chooses the next step for the window as it now stands and prefetches
// what that step reads first.
template <class Index>
void SearchCursor<Index>::go_on(const MatchFinder<Index>& finder) noexcept {
  // With two slots left slot() is the first one, and narrowing onto it would not shrink the
  // window.
  if (count_ < 3) {
    state_ = State::done;
  } else if (node_ != 0) {
    __builtin_prefetch(finder.block_of(node_));
    state_ = State::keys;
  } else if (const std::size_t next = slot(); next == prefetched_low_ || next == prefetched_high_) {
    // The suffix was prefetched before the last comparison, so it is read at once, saving a step.
    load_position(finder);
  } else {
    __builtin_prefetch(finder.suffixes_.data() + next);
    state_ = State::position;
  }
}

// Goes down the key levels while the keys decide: they do unless the first
// 7 bytes agree with both sides having that many. The table is small enough
// to stay in cache, so the levels are taken one after the other, on a copy
// of the cursor that can live in registers, rather than a block per step.
template <class Index>
void SearchCursor<Index>::decide_by_keys(const MatchFinder<Index>& finder) noexcept {
  SearchCursor cursor = *this;
  const std::uint64_t target_present = target_key_ & 0xFF;
  std::uint64_t* key_at = nullptr;
  std::uint64_t key = 0;
  bool probe = false;
  while (cursor.count_ >= 3 && cursor.node_ != 0 && !probe) {
    std::uint64_t* block = finder.block_of(cursor.node_);
    // Going down a level doubles the place and adds the side taken, as it
    // does the node; the block ends where the place leaves it.
    std::size_t place = place_in_block(cursor.node_);
    do {
      key_at = block + place;
      key = std::atomic_ref<std::uint64_t>(*key_at).load(std::memory_order_relaxed);
      const std::uint64_t present = std::min(key & 0xFF, target_present);
      const std::uint64_t difference = (key ^ target_key_) >> 8;
      const std::uint64_t differs_at = difference != 0
                                           ? (static_cast<std::uint64_t>(__builtin_clzll(difference)) - 8) / 8
                                           : MatchFinder<Index>::kKeyBytes;
      // An unknown key (0) is probed and then filled in; so is one whose
      // 7 bytes agree.
      if (key == 0 || (differs_at >= present && present == MatchFinder<Index>::kKeyBytes)) {
        probe = true;
        break;
      }
      // Where one side ends within the key, agreeing, the two are equal.
      const bool smaller = differs_at < present && key < target_key_;
      cursor.narrow(smaller, std::min(differs_at, present), kUnknown);
      place = 2 * place + (smaller ? 1 : 0);
    } while (cursor.count_ >= 3 && cursor.node_ != 0 && place < MatchFinder<Index>::kKeysPerBlock);
  }
  *this = cursor;
  if (!probe) {
    go_on(finder);
    return;
  }
  if (key == 0) {
    key_to_fill_ = key_at;
  } else {
    key_skip_ = MatchFinder<Index>::kKeyBytes;
  }
  prefetched_low_ = kNoSlot;
  prefetched_high_ = kNoSlot;
  __builtin_prefetch(finder.suffixes_.data() + slot());
  state_ = State::position;
}

// Reads the suffix at slot(), which the previous step prefetched, and
// prefetches its bytes and, below the key levels, the suffixes of both
// slots that may come next.
template <class Index>
void SearchCursor<Index>::load_position(const MatchFinder<Index>& finder) noexcept {
  const Index* suffixes = finder.suffixes_.data();
  position_ = static_cast<std::uint64_t>(suffixes[slot()]);
  __builtin_prefetch(finder.old_.data() + position_ + known_prefix());
  prefetched_low_ = kNoSlot;
  prefetched_high_ = kNoSlot;
  if (node_ == 0) {
    // These are the slots that narrow would lead to. With first_ 100 and count_ 9, slot 104 is
    // read now and 106 or 102 comes next. A side with fewer than 3 slots ends the search and needs
    // no prefetch.
    const std::size_t mid = (count_ - 1) / 2;
    if (count_ - mid >= 3) {
      prefetched_high_ = first_ + mid + (count_ - mid - 1) / 2;
      __builtin_prefetch(suffixes + prefetched_high_);
    }
    if (mid + 1 >= 3) {
      prefetched_low_ = first_ + mid / 2;
      __builtin_prefetch(suffixes + prefetched_low_);
    }
  }
  state_ = State::compare;
}

template <class Index>
void SearchCursor<Index>::compare(const MatchFinder<Index>& finder) noexcept {
  const std::uint64_t limit = std::min(finder.old_.size() - position_, target_length_);
  const std::uint64_t from = std::min(known_prefix(), limit);
  // Most comparisons end within a word: those need none of the long
  // comparison's machinery.
  std::uint64_t prefix = 0;
  std::uint64_t difference = 0;
  if (limit - from >= 8) {
    difference = load_word(finder.old_.data() + position_ + from) ^ load_word(finder.new_.data() + scan_ + from);
  }
  if (difference != 0) {
    prefix = from + first_difference(difference);
  } else {
    prefix = finder.common_length(position_, scan_, from, limit, budget_, cache_);
  }
  if (key_to_fill_ != nullptr) {
    std::atomic_ref<std::uint64_t>(*key_to_fill_)
        .store(MatchFinder<Index>::key_of(finder.old_, position_), std::memory_order_relaxed);
    key_to_fill_ = nullptr;
  }
  if (prefix == MatchFinder<Index>::kUnlimited) {
    gave_up_ = true;
    state_ = State::done;
    return;
  }
  const bool smaller = prefix < limit && finder.old_[position_ + prefix] < finder.new_[scan_ + prefix];
  narrow(smaller, prefix, position_);
  go_on(finder);
}

// An end decided by a key has a prefix but no position; the array's last slot, if never replaced,
// has neither. A missing prefix is measured from byte 0 with a budget of its own, so the search's
// budget does not bound it.
template <class Index>
std::uint64_t SearchCursor<Index>::end_prefix(const MatchFinder<Index>& finder, std::size_t slot, std::uint64_t prefix,
                                              std::uint64_t& position) const noexcept {
  if (position == kUnknown) position = static_cast<std::uint64_t>(finder.suffixes_[slot]);
  if (prefix != kUnknown) return prefix;
  std::uint64_t unlimited = MatchFinder<Index>::kUnlimited;
  return finder.common_length(position, scan_, 0, std::min(finder.old_.size() - position, target_length_), unlimited,
                              cache_);
}

template <class Index>
Match SearchCursor<Index>::result(const MatchFinder<Index>& finder) const noexcept {
  std::uint64_t low_position = first_position_;
  std::uint64_t high_position = last_position_;
  const std::uint64_t low = end_prefix(finder, first_, first_prefix_, low_position);
  // Only an array of one slot, that of empty old bytes, gets here with a single slot: larger
  // windows stop at two.
  if (count_ == 1) return {low_position, low};
  const std::uint64_t high = end_prefix(finder, first_ + count_ - 1, last_prefix_, high_position);
  // On equal lengths the higher slot wins; changing this would change which old position is
  // answered.
  if (low > high) return {low_position, low};
  return {high_position, high};
}

// The header declares these instantiations extern and the definitions are here, so another Index
// type needs its own lines in both places.
template class MatchFinder<std::int32_t>;
template class MatchFinder<std::int64_t>;
template class SearchCursor<std::int32_t>;
template class SearchCursor<std::int64_t>;

}  // namespace bindelta
