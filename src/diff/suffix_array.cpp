#include "diff/suffix_array.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/thread_cpu_time.h"
#include "control/thread_budget.h"
#include "diff/thread_team.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Terms used below. A suffix p is S-type when it is smaller than suffix
// p + 1, L-type when larger; the last suffix n - 1 is L-type, as the empty
// suffix n (the sentinel) is smaller than everything. An S-type suffix whose
// predecessor is L-type is an LMS suffix; the bytes from one LMS position to
// the next, both included, form an LMS substring. Every level works on a
// text s[0, n) with a virtual sentinel, and writes the order of its n
// suffixes into sa[0, n). Slots hold positions; 0 doubles as "empty", which
// is safe because position 0 never induces anything and is never an LMS
// position.

namespace bindelta {
namespace {

constexpr std::int64_t kSmallAlphabet = 1 << 16;
// Passes over the array poll for cancellation after this many slots: a few
// milliseconds of work.
constexpr std::int64_t kCheckStride = std::int64_t{1} << 21;

// How a team splits the slots of a level among its members: part k begins
// at slot begin[k] and ends where part k + 1 begins (the last one at the
// end of the level); symbol[k] is the bucket that holds slot begin[k] (or
// the first empty one there), head[k] the first slot of that bucket.
// `count` is 0 when the level is not shared.
template <class Index>
struct BucketParts {
  unsigned count = 0;
  std::array<Index, ThreadBudget::kThreadCap> begin{};
  std::array<Index, ThreadBudget::kThreadCap> symbol{};
  std::array<Index, ThreadBudget::kThreadCap> head{};
};

// Bucket tables of one level. How many suffixes start with each symbol
// comes either as `counts`, or, for a reduced text whose tables leave no
// room for the counts, as `starts`: one bit per slot, set where a bucket
// begins (every symbol of a reduced text occurs, so no bucket is empty).
// `bounds` holds the bucket heads or ends last computed.
template <class Index>
struct Buckets {
  using Word = std::make_unsigned_t<Index>;
  static constexpr Index kWordBits = sizeof(Word) * 8;

  Index* counts = nullptr;
  Word* starts = nullptr;
  Index* bounds = nullptr;
  Index symbols = 0;
  Index slots = 0;
  BucketParts<Index> parts;

  [[nodiscard]] Index part_end(unsigned k) const { return k + 1 < parts.count ? parts.begin[k + 1] : slots; }
  [[nodiscard]] static Index words_for(Index slots) { return (slots + kWordBits - 1) / kWordBits; }
};

// Calls visit(c, end) for every symbol c in increasing order, end being one
// past the last slot of its bucket.
template <class Index, class Visit>
void for_each_bucket_end(const Buckets<Index>& b, Visit visit) {
  if (b.counts != nullptr) {
    Index end = 0;
    for (Index c = 0; c < b.symbols; ++c) {
      end += b.counts[c];
      visit(c, end);
    }
    return;
  }
  Index c = 0;
  const Index words = Buckets<Index>::words_for(b.slots);
  for (Index w = 0; w < words; ++w) {
    for (auto bits = b.starts[w]; bits != 0; bits &= bits - 1) {
      const Index start = w * Buckets<Index>::kWordBits + static_cast<Index>(std::countr_zero(bits));
      if (c > 0) visit(c - 1, start);
      ++c;
    }
  }
  visit(c - 1, b.slots);
}

// Calls visit(c, head, end) for every bucket c that has a slot in part k
// of b.parts, and for the empty ones whose head is in it, in increasing
// order (the empty ones at the end of the level in the last part); the
// first and the last may reach beyond the part.
template <class Index, class Visit>
void for_each_bucket_in_part(const Buckets<Index>& b, unsigned k, Visit visit) {
  using Word = typename Buckets<Index>::Word;
  constexpr Index kWordBits = Buckets<Index>::kWordBits;
  const Index end = b.part_end(k);
  Index c = b.parts.symbol[k];
  Index head = b.parts.head[k];
  if (b.counts != nullptr) {
    for (; c < b.symbols && (head < end || k + 1 == b.parts.count); ++c) {
      const Index bucket_end = head + b.counts[c];
      visit(c, head, bucket_end);
      head = bucket_end;
    }
    return;
  }
  // The next bucket begins at the next bit set after head.
  const Index words = Buckets<Index>::words_for(b.slots);
  Index w = (head + 1) / kWordBits;
  Word bits = w < words ? b.starts[w] & (~Word{0} << ((head + 1) % kWordBits)) : 0;
  while (head < end) {
    while (bits == 0 && ++w < words) bits = b.starts[w];
    const Index next = bits == 0 ? b.slots : w * kWordBits + static_cast<Index>(std::countr_zero(bits));
    bits &= bits - 1;
    visit(c++, head, next);
    head = next;
  }
}

// bounds[c] = first slot of bucket c (heads), or one past its last (ends).
template <class Index>
void compute_bounds(Buckets<Index>& b, bool ends) {
  Index head = 0;
  for_each_bucket_end(b, [&](Index c, Index end) {
    b.bounds[c] = ends ? end : head;
    head = end;
  });
}

template <class Index, class Char>
void count_symbols(const Char* s, Index n, Index* counts, Index symbols) {
  std::fill(counts, counts + symbols, Index{0});
  for (Index i = 0; i < n; ++i) ++counts[s[i]];
}

// A reduced text comes with its buckets marked: sa[i] < 0 where bucket
// begins, as the naming left them. Reading the marks is a sequential scan,
// where counting the symbols of the text would be random access to a large
// table.
template <class Index>
void counts_from_marks(const Index* sa, Index n, Index* counts) {
  Index c = -1;
  for (Index i = 0; i < n; ++i) {
    c += sa[i] < 0;
    ++counts[c];
  }
}

// The words [first, last) of the bitmap of bucket starts.
template <class Index>
void starts_from_marks(const Index* sa, Index n, typename Buckets<Index>::Word* starts, Index first, Index last) {
  using Word = typename Buckets<Index>::Word;
  for (Index w = first; w < last; ++w) {
    Word bits = 0;
    const Index base = w * Buckets<Index>::kWordBits;
    const Index limit = std::min<Index>(Buckets<Index>::kWordBits, n - base);
    for (Index k = 0; k < limit; ++k) bits |= static_cast<Word>(sa[base + k] < 0) << k;
    starts[w] = bits;
  }
}

// Bit k of `less` and `equal` tells whether s[base + k] is smaller than,
// or equal to, s[base + k + 1], for k in [0, 64).
template <class Char, class Index>
inline void compare_neighbours(const Char* s, Index base, std::uint64_t& less, std::uint64_t& equal) {
  less = 0;
  equal = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Char) == 1) {
    for (int k = 0; k < 64; k += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + base + k));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + base + k + 1));
      const auto same =
          static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next))));
      const auto at_most = static_cast<std::uint64_t>(
          static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(here, next), next))));
      equal |= same << k;
      less |= (at_most & ~same) << k;
    }
    return;
  }
#endif
  for (int k = 0; k < 64; ++k) {
    const Char here = s[base + k];
    const Char next = s[base + k + 1];
    less |= static_cast<std::uint64_t>(here < next) << k;
    equal |= static_cast<std::uint64_t>(here == next) << k;
  }
}

inline std::uint64_t reverse_bits(std::uint64_t x) {
  x = __builtin_bswap64(x);
  x = ((x >> 4) & 0x0f0f0f0f0f0f0f0fULL) | ((x & 0x0f0f0f0f0f0f0f0fULL) << 4);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  return ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
}

// Calls visit(p) for every LMS position p in [begin, end), from the right;
// `end_is_s` is the type of position end (unused when end is n).
//
// The types go 64 positions at a time. A position is S-type when its
// successor is larger, or equal and S-type: with position base + 63 - j at
// bit j, that is a carry chain, "smaller" generating and "equal"
// propagating the carry that enters from the block to the right, so one
// addition gives the types of a whole block.
template <class Index, class Char, class Visit>
void for_each_lms_in(const Char* s, Index n, Index begin, Index end, bool end_is_s, Visit visit) {
  if (end <= begin || n < 2) return;
  // i: the next position whose type is wanted, down to `lowest`; next_is_s
  // the type of i + 1. Position n - 1 is L-type.
  Index i = end == n ? n - 2 : end - 1;
  bool next_is_s = end != n && end_is_s;
  const Index lowest = std::max<Index>(begin - 1, 0);
  // One position; i + 1 < end past the first.
  const auto step = [&] {
    const bool is_s = s[i] < s[i + 1] || (s[i] == s[i + 1] && next_is_s);
    if (!is_s && next_is_s && i + 1 < end) visit(i + 1);
    next_is_s = is_s;
    --i;
  };
  if (i >= lowest) step();
  // Blocks [base, base + 64) with base = i - 63, their last position's
  // successor already typed.
  for (; i - 63 >= lowest; i -= 64) {
    const Index base = i - 63;
    std::uint64_t less;
    std::uint64_t equal;
    compare_neighbours(s, base, less, equal);
    const std::uint64_t right_is_s = next_is_s ? 1 : 0;
    const std::uint64_t generate = reverse_bits(less);
    const std::uint64_t either = generate | reverse_bits(equal);
    const unsigned __int128 sum = static_cast<unsigned __int128>(either) + generate + right_is_s;
    const std::uint64_t carries = static_cast<std::uint64_t>(sum) ^ either ^ generate;
    const std::uint64_t is_s = (carries >> 1) | (static_cast<std::uint64_t>(sum >> 64) << 63);
    if (right_is_s && !(is_s & 1)) visit(base + 64);
    for (std::uint64_t lms = is_s & (~is_s >> 1); lms != 0; lms &= lms - 1) {
      visit(base + 63 - static_cast<Index>(__builtin_ctzll(lms)));
    }
    next_is_s = (is_s >> 63) != 0;
  }
  while (i >= lowest) step();
}

// Calls visit(p) for every LMS position p, from the right end to the left.
template <class Index, class Char, class Visit>
void for_each_lms_from_right(const Char* s, Index n, Visit visit) {
  for_each_lms_in(s, n, Index{0}, n, false, visit);
}

// Prefetches as instructions of their own: the compiler is free to drop a
// __builtin_prefetch, and does so in some of the loops below. Prefetching
// never faults, so the address may be stale or outside any object; it is
// formed as an integer.
inline void prefetch(std::uintptr_t address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(address)));
#else
  __builtin_prefetch(reinterpret_cast<const void*>(address));
#endif
}

// The element `index` of `base`; the index is 64-bit so that an offset
// added to a slot's value cannot overflow.
template <class T>
inline void prefetch(const T* base, std::int64_t index) {
  prefetch(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(index) * sizeof(T));
}

// The loops over the array read the text (or a table) at random places
// named by the slots; they prefetch for the slot this far ahead. A slot
// that far ahead may still change before it is reached; a stale prefetch
// only costs a useless load. Prefetching the bucket counters of the
// reduced texts too made the passes slower, not faster.
constexpr int kAhead = 64;
// The gather does little else than the reads, and goes this far ahead.
constexpr int kGatherAhead = 256;

// Visits per block of a shared pass, and how many blocks the gatherers
// may be ahead of the one being placed; the ring of gathered blocks holds
// one more.
constexpr std::int64_t kTeamBlockSlots = std::int64_t{1} << 14;
constexpr std::int64_t kBlocksAhead = 2;
constexpr std::int64_t kRingBlocks = kBlocksAhead + 1;
// The scratch of a team holds that ring, or the gathered entries of a
// chunk of a pass over bytes (see induce_split), at most this many blocks.
constexpr std::int64_t kScratchBlocks = 8;
static_assert(kScratchBlocks >= kRingBlocks);

// The two passes that induce the order of all suffixes from the sorted LMS
// suffixes. A slot's sign says which pass induces from it: the suffix
// preceding an L-type suffix j is L-type exactly when s[j - 1] >= s[j], the
// one preceding an S-type suffix is S-type exactly when s[j - 1] <= s[j];
// L-types are induced by the left-to-right pass, S-types by the
// right-to-left one. The sign is set when a suffix is placed, from two
// neighbouring symbols read together, so a slot that induces nothing is
// passed over without touching the text. Position 0 induces nothing and is
// stored as 0, which also stands for an empty slot.
//
// Left-to-right pass: positive slots (the LMS seeds, and L-types preceded
// by an L-type) induce the suffix preceding them at the head of its
// bucket; an L-type preceded by an S-type is placed complemented. The empty
// suffix comes first and induces n - 1.
//
// Right-to-left pass: negative slots (suffixes preceded by an S-type)
// induce the suffix preceding them at the end of its bucket; an S-type
// preceded by an S-type is placed complemented, an LMS suffix as it is.
// With `restore` each negative slot gets its position back once used, and
// the array ends up as the suffix array. Without it the positive slots in
// the S-type part of each bucket are exactly the LMS suffixes, in sorted
// order.
//
// What a slot induces depends on its value alone (`Induction`), which is
// what lets a team share a pass: see induce_shared.
template <class Index>
struct Induction {
  Index bucket = -1;  // -1: the slot induces nothing
  Index value = 0;    // what goes into the bucket
};

// Without branches: whether a slot induces anything follows no pattern, so
// a branch on it would be mispredicted half the time. A slot that induces
// nothing reads s[0].
template <bool left_to_right, class Index, class Char>
inline Induction<Index> induction_of(const Char* s, Index x) noexcept {
  const bool induces = left_to_right ? x > 0 : x < 0;
  const Index j = induces ? (left_to_right ? x : ~x) - 1 : 0;
  const Char c = s[j];
  const Char before = s[j - (j > 0)];
  const bool complemented = left_to_right ? before < c : (j > 0) & (before <= c);
  return {induces ? static_cast<Index>(c) : Index{-1}, complemented ? ~j : j};
}

// Puts an induced suffix into its bucket.
template <bool left_to_right, class Index>
inline void place_induced(Index* sa, Index* bounds, const Induction<Index>& induced) noexcept {
  if constexpr (left_to_right) {
    sa[bounds[induced.bucket]++] = induced.value;
  } else {
    sa[--bounds[induced.bucket]] = induced.value;
  }
}

// Slots that a gatherer may read while member 0 fills them.
template <class Index>
inline Index load_slot(const Index* slot) noexcept {
  return __atomic_load_n(slot, __ATOMIC_RELAXED);
}

template <class Index>
inline void store_slot(Index* slot, Index value) noexcept {
  __atomic_store_n(slot, value, __ATOMIC_RELAXED);
}

// Puts what the slot at i, holding x, induces into its bucket, and in a
// restoring right-to-left pass gives the slot its position back. Without
// branches, as in induction_of: a slot that induces nothing moves a spare
// bound and writes a spare slot.
template <bool left_to_right, bool restore, class Index>
class Placer {
 public:
  void put(Index* sa, Index* bounds, Index i, Index x, const Induction<Index>& induced) noexcept {
    const bool induces = induced.bucket >= 0;
    Index* bound = induces ? bounds + induced.bucket : &spare_bound_;
    if constexpr (!left_to_right && restore) store_slot(sa + i, induces ? ~x : x);
    const Index target = left_to_right ? (*bound)++ : --*bound;
    store_slot(induces ? sa + target : &spare_slot_, induced.value);
  }

 private:
  Index spare_bound_ = 0;
  Index spare_slot_ = 0;
};

// How a team fares: member 0's time at work and waiting in every phase the
// team shares (for the others to start and to end their parts, and in the
// induction passes for slices), how much of its time placing a pass over a
// reduced text it had a processor, and how fast the team places the
// passes over bytes against member 0 alone. A team is given up when its
// members keep it waiting, when member 0 lacks a processor (a machine with
// fewer free processors than the team has members, where the team's own
// threads take processor time from member 0, which places every slot of
// those passes), or when it places the bytes little faster than member 0
// alone. The rest of the sort then runs on member 0 alone, which is faster
// there. (Only the placing tells: in the other phases the members fault
// the array's pages in, and wait for one another in the kernel doing so,
// even on an idle machine.)
struct TeamHealth {
  using Clock = std::chrono::steady_clock;
  Clock::duration worked{};
  Clock::duration waited{};
  Clock::duration placing{};
  std::chrono::nanoseconds placing_on_processor{};
  std::uint64_t stages = 0;
  bool given_up = false;
  bool kept = false;  // never given up: tests of the shared passes

  void count(Clock::duration work, Clock::duration wait) noexcept {
    worked += work;
    waited += wait;
    ++stages;
    given_up =
        !kept && (given_up || (stages >= kStagesBeforeVerdict && waited > 3 * worked + std::chrono::milliseconds(2)));
  }

  // True when the next chunk of a pass over bytes is one that member 0
  // places alone, to compare with the team. Not among the first chunks:
  // the first pass starts on buckets that hold little yet, whose slots
  // member 0 alone passes over faster than a team can share them, which
  // says nothing of the rest.
  [[nodiscard]] bool probes_next() const noexcept { return !kept && chunks % kProbeEvery == kProbeEvery - 1; }

  // A chunk of `visits` placed in `time`, by the team or by member 0 alone.
  // Each chunk placed alone is held against the shared one just before it,
  // whose slots and text are much like its own (a pass meets long stretches
  // that are quicker or slower to place than others), and the pair is a
  // vote for the team when it placed at least 1.25 times as fast. One chunk
  // takes a millisecond or less, which a hiccup of the machine can spoil,
  // so the team is given up only once it trails by kTrailToGiveUp votes;
  // its lead counts at most kLeadKept, so that a machine that turns busy
  // soon tells. It trails on a machine whose other work, or whose host,
  // takes processors from its members (each chunk waits for its slowest
  // member), or whose memory cannot serve more readers.
  void count_chunk(bool shared, Clock::duration time, std::int64_t visits) noexcept {
    ++chunks;
    const double per_visit = std::chrono::duration<double>(time).count() / static_cast<double>(visits);
    if (shared) {
      last_shared = per_visit;
      return;
    }
    if (last_shared == 0) return;
    const bool team_faster = last_shared * 5 < per_visit * 4;
    lead = std::clamp(lead + (team_faster ? 1 : -1), -kTrailToGiveUp, kLeadKept);
    given_up = !kept && (given_up || lead == -kTrailToGiveUp);
  }

  std::uint64_t chunks = 0;
  double last_shared = 0;  // seconds per visit
  int lead = 0;            // votes for the team, less those against
  static constexpr std::uint64_t kProbeEvery = 16;
  static constexpr int kTrailToGiveUp = 2;
  static constexpr int kLeadKept = 4;

  void count_placing(Clock::duration time, std::chrono::nanoseconds on_processor) noexcept {
    given_up = given_up || lacks_processor(time, on_processor);
    placing += time;
    placing_on_processor += on_processor;
  }

  // True when member 0, placing for `time` more, `on_processor` of it with
  // a processor, has had one for less than two thirds of its time placing.
  [[nodiscard]] bool lacks_processor(Clock::duration time, std::chrono::nanoseconds on_processor) const noexcept {
    const Clock::duration all = placing + time;
    const std::chrono::nanoseconds had = placing_on_processor + on_processor;
    return !kept && all >= kPlacingBeforeVerdict && had.count() > 0 && had * 3 < all * 2;
  }

  static constexpr std::uint64_t kStagesBeforeVerdict = 8;
  static constexpr auto kPlacingBeforeVerdict = std::chrono::milliseconds(10);
};

// What every level works with: the team that shares the passes (or none)
// and the control that may cancel the sort.
template <class Index>
struct Context {
  ThreadTeam* team = nullptr;
  TeamHealth* health = nullptr;  // with a team
  const TaskControl* control = nullptr;
  // The gathered entries of shared passes, a ring of kRingBlocks blocks or
  // a chunk of up to kScratchBlocks; empty without a team.
  std::span<Induction<Index>> scratch;
  // Levels (and passes) of fewer slots are sorted by one thread.
  Index min_shared_slots = 0;
  // Visits per block of a shared pass.
  Index block = 1;
  LateGatherers* late = nullptr;  // tests only
  // A 64-bit sort's scratch for the reduced texts it sorts at 32 bits
  // (sort_reduced_text); empty without a team, and in a 32-bit sort.
  std::span<Induction<std::int32_t>> narrow_scratch;
  // A 64-bit sort's reduced texts at most this long are sorted at 32 bits.
  std::uint64_t narrow_limit = 0;

  [[nodiscard]] bool cancelled() const noexcept { return control != nullptr && control->cancelled(); }
  // True when a level of n slots is worth sharing.
  [[nodiscard]] bool shares(Index n) const noexcept {
    return team != nullptr && team->size() > 1 && has_ring() && n >= min_shared_slots && !health->given_up;
  }
  [[nodiscard]] bool has_ring() const noexcept {
    return scratch.size() >= static_cast<std::size_t>(kRingBlocks) * static_cast<std::size_t>(block);
  }

  // work(member) on every member of the team (ThreadTeam::run), and counts
  // member 0's time in the team's health.
  template <class Work>
  void run(Work&& work) const noexcept {
    timed([&](auto&& timed_work) { team->run(timed_work); }, work, {});
  }

  // work(part) for every part of the team, member 0 taking the parts of
  // members that have not started when it is done (ThreadTeam::run_parts):
  // for work in which the others only help. `waited_inside` is the part of
  // member 0's time at work (filled in by the work) that it spent waiting.
  template <class Work>
  void run_helped(Work&& work, const TeamHealth::Clock::duration& waited_inside) const noexcept {
    timed([&](auto&& timed_work) { team->run_parts(timed_work); }, work, waited_inside);
  }

 private:
  // Counts member 0's time in `start`ing `work` in the team's health: at
  // work on its parts, less `waited_inside`, and waiting for the others.
  template <class Start, class Work>
  void timed(Start start, Work& work, const TeamHealth::Clock::duration& waited_inside) const noexcept {
    const TeamHealth::Clock::time_point began = TeamHealth::Clock::now();
    const std::thread::id caller = std::this_thread::get_id();
    TeamHealth::Clock::duration own{};
    start([&](unsigned part) {
      if (std::this_thread::get_id() != caller) {
        work(part);
        return;
      }
      const TeamHealth::Clock::time_point from = TeamHealth::Clock::now();
      work(part);
      own += TeamHealth::Clock::now() - from;
    });
    const TeamHealth::Clock::duration all = TeamHealth::Clock::now() - began;
    health->count(own - waited_inside, all - own + waited_inside);
  }
};

// Calls pass(begin, end) over [0, n) in pieces of kCheckStride slots,
// polling for cancellation in between. False when cancelled.
template <class Index, class Pass>
bool in_strides(const Context<Index>& context, Index n, Pass pass) {
  const Index stride = static_cast<Index>(kCheckStride);
  for (Index done = 0; done < n; done += std::min(stride, n - done)) {
    if (context.cancelled()) return false;
    pass(done, done + std::min(stride, n - done));
  }
  return true;
}

// A team shares a pass in blocks of visits, each in two steps. The gather
// reads, for every slot of the block, what it induces (the random reads of
// the text, independent of each other, so the processor overlaps their
// misses); the place step puts each induced suffix into its bucket. A slot
// that induces something never changes before the pass reaches it (the
// left-to-right pass writes only empty L-type slots, the right-to-left one
// only the S-type part of a bucket, whose slots hold LMS seeds, which
// induce nothing in that pass, or nothing); an empty slot, or one that
// induces nothing, may be filled after its gather, by the place step of its
// own block or of one before it, which place_block notices. So the team
// keeps to the order of one thread going slot by slot.

// Visit v of a pass over n slots: slot v from the left, slot n - 1 - v from
// the right.
template <bool left_to_right, class Index>
inline Index slot_of(Index n, Index visit) noexcept {
  return left_to_right ? visit : n - 1 - visit;
}

// What the visits [first, first + count) induce, into out[0, count).
template <bool left_to_right, class Index, class Char>
void gather_block(const Char* s, const Index* sa, Index n, Index first, Index count, Induction<Index>* out) noexcept {
  for (Index k = 0; k < count; ++k) {
    if (first + k + kGatherAhead < n) {
      const Index v = load_slot(sa + slot_of<left_to_right>(n, first + k + kGatherAhead));
      prefetch(s, std::int64_t{left_to_right ? v : ~v} - 2);
    }
    out[k] = induction_of<left_to_right>(s, load_slot(sa + slot_of<left_to_right>(n, first + k)));
  }
}

// The place step of the visits [first, first + count) on one thread, whose
// gathered entries are in in[0, count): a slot whose entry says it induces
// nothing but which now does was filled after the gather, and its text is
// read on the spot, so the result is exactly that of going slot by slot.
template <bool left_to_right, bool restore, class Index, class Char>
void place_block(const Char* s, Index* sa, Index n, Index* bounds, Index first, Index count,
                 const Induction<Index>* in) noexcept {
  Placer<left_to_right, restore, Index> placer;
  for (Index k = 0; k < count; ++k) {
    // The entries come from the gatherers' caches.
    if (k + 2 * kAhead < count) prefetch(in, k + 2 * kAhead);
    if constexpr (sizeof(Char) > 1) {
      // A reduced text has many small buckets: their bounds are a large
      // table, and the slots they point at are far apart.
      if (k + 2 * kAhead < count) prefetch(bounds, std::max<Index>(in[k + 2 * kAhead].bucket, 0));
      if (k + kAhead < count) {
        const Index bound = bounds[std::max<Index>(in[k + kAhead].bucket, 0)];
        prefetch(sa, std::int64_t{bound} - (left_to_right ? 0 : 1));
      }
    }
    const Index i = slot_of<left_to_right>(n, first + k);
    const Index x = sa[i];
    Induction<Index> induced = in[k];
    if ((induced.bucket < 0) & (left_to_right ? x > 0 : x < 0)) [[unlikely]] {
      induced = induction_of<left_to_right>(s, x);
    }
    placer.put(sa, bounds, i, x, induced);
  }
}

// The visits [first, first + count) of a pass on one thread, every slot's
// text read on the spot, prefetched for the slot kAhead visits on. (Gathering
// a block before placing it, as a team does, is slower on one thread: the
// place step then no longer hides the misses of the reads.)
template <bool left_to_right, bool restore, class Index, class Char>
void place_direct(const Char* s, Index* sa, Index n, Index* bounds, Index first, Index count) noexcept {
  Placer<left_to_right, restore, Index> placer;
  for (Index v = first; v < first + count; ++v) {
    if (v + kAhead < n) {
      const Index ahead = sa[slot_of<left_to_right>(n, v + kAhead)];
      prefetch(s, std::int64_t{left_to_right ? ahead : ~ahead} - 2);
    }
    const Index i = slot_of<left_to_right>(n, v);
    const Index x = sa[i];
    placer.put(sa, bounds, i, x, induction_of<left_to_right>(s, x));
  }
}

template <bool left_to_right, bool restore, class Index, class Char>
bool induce_alone(const Char* s, Index n, Index* sa, Index* bounds, const Context<Index>& context) {
  return in_strides(context, n, [&](Index begin, Index end) {
    place_direct<left_to_right, restore>(s, sa, n, bounds, begin, end - begin);
  });
}

// Where a slice of the ring stands (one gatherer's part of one block): the
// block it is for and its status, in one word, so that both change at once.
//   free       nobody has it yet: a gatherer may claim it.
//   claimed    a gatherer is writing its entries.
//   done       its entries are written, for member 0 to place.
//   taken      member 0 came first and places it from the text.
//   abandoned  member 0 stopped waiting for its gatherer and placed it from
//              the text; the gatherer, still writing there, frees the slice
//              for the block after when it ends.
// The entries are plain memory; whoever writes or reads them owns the
// slice, handed on by release and acquire on its word.
enum class SliceStatus : std::uint64_t { free, claimed, done, taken, abandoned };

constexpr std::uint64_t slice_word(std::int64_t block, SliceStatus status) noexcept {
  return static_cast<std::uint64_t>(block) << 3 | static_cast<std::uint64_t>(status);
}
constexpr std::int64_t block_of(std::uint64_t word) noexcept { return static_cast<std::int64_t>(word >> 3); }
constexpr SliceStatus status_of(std::uint64_t word) noexcept { return static_cast<SliceStatus>(word & 7); }

// The words of the ring's slices, each on a cache line of its own.
class SliceStates {
 public:
  explicit SliceStates(unsigned parts) noexcept : parts_(parts) {
    for (std::int64_t b = 0; b < kRingBlocks; ++b) {
      for (unsigned part = 0; part < parts; ++part) at(b, part).store(slice_word(b, SliceStatus::free));
    }
  }
  std::atomic<std::uint64_t>& at(std::int64_t block, unsigned part) noexcept {
    return words_[static_cast<std::size_t>(block % kRingBlocks) * parts_ + part].word;
  }
  // True when every slice of `block` is gathered.
  [[nodiscard]] bool all_gathered(std::int64_t block) noexcept {
    for (unsigned part = 0; part < parts_; ++part) {
      if (at(block, part).load(std::memory_order_acquire) != slice_word(block, SliceStatus::done)) return false;
    }
    return true;
  }

 private:
  struct alignas(64) Word {
    std::atomic<std::uint64_t> word;
  };
  unsigned parts_;
  std::array<Word, kRingBlocks * ThreadBudget::kThreadCap> words_;
};

// How member 0 places a slice: from the gathered entries, or from the text.
enum class Placing { gathered, taken, abandoned };

// Member 0 waits for a claimed slice about as long as a running gatherer
// takes for all of it; longer, and its gatherer has most likely lost its
// processor, and the slice is placed from the text.
constexpr std::chrono::nanoseconds kClaimWaitPerEntry{8};
constexpr std::chrono::nanoseconds kMinClaimWait{2000};

// Decides how member 0 places slice `state` of block b, `entries` long, and
// leaves it taken or abandoned when not from its entries. Adds the time
// spent waiting to `waited`.
inline Placing claim_for_placing(std::atomic<std::uint64_t>& state, std::int64_t b, std::int64_t entries,
                                 TeamHealth::Clock::duration& waited) noexcept {
  std::uint64_t word = state.load(std::memory_order_acquire);
  if (word == slice_word(b, SliceStatus::done)) return Placing::gathered;
  std::optional<TeamHealth::Clock::time_point> since;
  const auto patience = std::max(kMinClaimWait, kClaimWaitPerEntry * entries);
  const auto settled = [&](Placing placing) {
    if (since) waited += TeamHealth::Clock::now() - *since;
    return placing;
  };
  for (int spin = 0;; ++spin) {
    if (word == slice_word(b, SliceStatus::done)) return settled(Placing::gathered);
    if (word == slice_word(b, SliceStatus::free)) {
      if (state.compare_exchange_weak(word, slice_word(b, SliceStatus::taken), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return settled(Placing::taken);
      }
      continue;
    }
    if (word == slice_word(b, SliceStatus::claimed)) {
      if (!since) since = TeamHealth::Clock::now();
      if (spin % 16 != 0 || TeamHealth::Clock::now() - *since < patience) {
        wait_step(0);
        word = state.load(std::memory_order_acquire);
        continue;
      }
    }
    // Claimed too long, or still abandoned by the gatherer of block
    // b - kRingBlocks: its gatherer frees the slice when it ends.
    if (state.compare_exchange_weak(word, slice_word(b, SliceStatus::abandoned), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return settled(Placing::abandoned);
    }
  }
}

// True once this gatherer has claimed slice `state` for block b; false when
// member 0 has got there first or the pass is over. Waits while the slice
// still holds an earlier block: member 0 has not placed that one yet, or
// its late gatherer still writes there.
inline bool claim_for_gathering(std::atomic<std::uint64_t>& state, std::int64_t b,
                                const std::atomic<bool>& over) noexcept {
  std::uint64_t word = state.load(std::memory_order_acquire);
  for (int spin = 0;; ++spin) {
    if (block_of(word) > b || (block_of(word) == b && status_of(word) != SliceStatus::free)) return false;
    if (block_of(word) == b) {
      if (state.compare_exchange_weak(word, slice_word(b, SliceStatus::claimed), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return true;
      }
      continue;
    }
    if (over.load(std::memory_order_relaxed)) return false;
    wait_step(spin);
    word = state.load(std::memory_order_acquire);
  }
}

// Hands the gathered slice of block b to member 0, or, when member 0 has
// abandoned it (and maybe the slice's later blocks too), frees it for the
// block after the last one abandoned.
inline void finish_gathering(std::atomic<std::uint64_t>& state, std::int64_t b) noexcept {
  std::uint64_t word = slice_word(b, SliceStatus::claimed);
  if (state.compare_exchange_strong(word, slice_word(b, SliceStatus::done), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return;
  }
  while (!state.compare_exchange_weak(word, slice_word(block_of(word) + kRingBlocks, SliceStatus::free),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// A stall that a test asked a gatherer for: a busy wait, as a descheduled
// gatherer is, seen from the others.
inline void stall_if_asked(LateGatherers* late, std::uint64_t& claimed) noexcept {
  if (late == nullptr || late->every == 0 || ++claimed % late->every != 0) return;
  const auto until = std::chrono::steady_clock::now() + late->stall;
  while (std::chrono::steady_clock::now() < until) wait_step(0);
}

// One pass shared by a team: member 0 places block after block, and the
// others gather the blocks up to kBlocksAhead ahead of it, each block in as
// many slices as there are gatherers, taken in order from a common counter.
// Member 0 never waits long for a gatherer: a slice that no gatherer has
// claimed, or whose gatherer is late, it places from the text itself, as
// one thread does, so that a busy machine costs the team at most about one
// thread's speed. A gatherer may read a slot while member 0 fills it: the
// slots are read and written as relaxed atomics, and the gatherer sees the
// slot either empty, which the place step then notices, or filled for good.
// False when cancelled.
template <bool left_to_right, bool restore, class Index, class Char>
bool induce_shared(const Char* s, Index n, Index* sa, Index* bounds, const Context<Index>& context) {
  const ThreadTeam& team = *context.team;
  const Index block = context.block;
  const Index blocks = (n + block - 1) / block;
  const unsigned gatherers = team.size() - 1;
  const std::int64_t slices = std::int64_t{blocks} * gatherers;
  SliceStates states(gatherers);
  std::atomic<std::int64_t> next_slice{0};
  std::atomic<bool> over{false};
  bool stop = false;
  // The visits [first, first + count) of slice `part` of block b, and its
  // entries in the ring. A slice has the same place in every block, the
  // short last one too, so that slices of one place in the ring never
  // overlap another's entries.
  const auto slice_of = [&](Index b, unsigned part) {
    const auto parts = static_cast<Index>(gatherers);
    const Index length = std::min(block, n - b * block);
    const auto cut = [&](unsigned k) {
      return std::min(length, static_cast<Index>(block / parts * static_cast<Index>(k) +
                                                 std::min<Index>(static_cast<Index>(k), block % parts)));
    };
    const Index from = cut(part);
    return std::tuple{static_cast<Index>(b * block + from), static_cast<Index>(cut(part + 1) - from),
                      context.scratch.data() + (b % kRingBlocks) * block + from};
  };
  TeamHealth::Clock::duration waited{};
  const auto place = [&] {
    const Index blocks_per_check = std::max<Index>(1, static_cast<Index>(kCheckStride / block));
    const TeamHealth::Clock::time_point began = TeamHealth::Clock::now();
    const std::chrono::nanoseconds processor_began = thread_cpu_time();
    std::uint64_t alone = 0;
    bool team_given_up = false;
    for (Index b = 0; b < blocks; ++b) {
      if (b % blocks_per_check == 0) {
        if (context.cancelled()) {
          stop = true;
          break;
        }
        // Without a processor most of the time, member 0 goes on alone at
        // once, and the gatherers stop taking processor time from it.
        if (!team_given_up &&
            context.health->lacks_processor(TeamHealth::Clock::now() - began, thread_cpu_time() - processor_began)) {
          team_given_up = true;
          over.store(true, std::memory_order_relaxed);
        }
      }
      if (team_given_up) {
        place_direct<left_to_right, restore>(s, sa, n, bounds, b * block, std::min(block, n - b * block));
        alone += gatherers;
        continue;
      }
      if (states.all_gathered(b)) {
        // In one go, the entries prefetched across the slices.
        const Index first = b * block;
        place_block<left_to_right, restore>(s, sa, n, bounds, first, std::min(block, n - first),
                                            std::get<2>(slice_of(b, 0)));
        for (unsigned part = 0; part < gatherers; ++part) {
          states.at(b, part).store(slice_word(b + kRingBlocks, SliceStatus::free), std::memory_order_release);
        }
        continue;
      }
      for (unsigned part = 0; part < gatherers; ++part) {
        const auto [first, count, entries] = slice_of(b, part);
        std::atomic<std::uint64_t>& state = states.at(b, part);
        const Placing placing = claim_for_placing(state, b, count, waited);
        if (placing == Placing::gathered) {
          place_block<left_to_right, restore>(s, sa, n, bounds, first, count, entries);
        } else {
          place_direct<left_to_right, restore>(s, sa, n, bounds, first, count);
          ++alone;
        }
        if (placing != Placing::abandoned) {
          state.store(slice_word(b + kRingBlocks, SliceStatus::free), std::memory_order_release);
        }
      }
    }
    over.store(true, std::memory_order_relaxed);
    context.health->count_placing(TeamHealth::Clock::now() - began, thread_cpu_time() - processor_began);
    if (context.late != nullptr) context.late->placed_alone.fetch_add(alone, std::memory_order_relaxed);
  };
  const auto gather = [&] {
    std::uint64_t claimed = 0;
    for (std::int64_t slice = next_slice.fetch_add(1, std::memory_order_relaxed);
         slice < slices && !over.load(std::memory_order_relaxed);
         slice = next_slice.fetch_add(1, std::memory_order_relaxed)) {
      const auto b = static_cast<Index>(slice / gatherers);
      const auto part = static_cast<unsigned>(slice % gatherers);
      std::atomic<std::uint64_t>& state = states.at(b, part);
      if (!claim_for_gathering(state, b, over)) continue;
      stall_if_asked(context.late, claimed);
      const auto [first, count, entries] = slice_of(b, part);
      gather_block<left_to_right>(s, sa, n, first, count, entries);
      finish_gathering(state, b);
    }
  };
  context.run_helped(
      [&](unsigned member) {
        if (member == 0) {
          place();
        } else {
          gather();
        }
      },
      waited);
  return !stop;
}

// Calls work(part) for every part of the team (ThreadTeam::run_parts), for
// work whose parts need not wait for one another: member 0 takes the parts
// of members that are late to start.
template <class Index, class Work>
void for_all_parts(const Context<Index>& context, Work work) {
  const TeamHealth::Clock::duration no_wait{};
  context.run_helped(work, no_wait);
}

// A pass over bytes is shared in chunks of visits whose slots are final
// and into which the chunk induces nothing, so that the team shares the
// placing too: the members read what the visits of their parts of a chunk
// induce, counting it per bucket, and then each puts its own part's
// suffixes into the buckets, at the offsets that the counts of the parts
// before it give. Each bucket so gets the suffixes of a chunk in the order
// of their visits, as from one thread. (A reduced text has too many
// buckets to count per member, and its chunks are short: most of its
// buckets hold a few slots, so the next free slot ahead of the pass is
// close, about four visits on average over an executable's first reduced
// text. Its passes keep the read-ahead team.)
//
// Where such a chunk ends: a bucket takes the suffixes of a pass at its
// next free slot (its head from the left, its end from the right), and
// holds final suffixes on the side the pass comes from. A bucket whose next
// free slot the pass has reached takes no more (whatever would induce into
// it lies before that slot), so the first slot still to be written is the
// next free slot of the first bucket ahead of the pass. The bounds grow in
// the direction of the pass from bucket to bucket, so that bucket is found
// by a binary search. Returns the visit of that slot, or n.
template <bool left_to_right, class Index>
Index chunk_end(const Index* bounds, Index n, Index visit) noexcept {
  constexpr std::ptrdiff_t kBuckets = 256;
  if constexpr (left_to_right) {
    const Index* next = std::upper_bound(bounds, bounds + kBuckets, visit);
    return next == bounds + kBuckets ? n : *next;
  } else {
    // The next free slot of bucket c, bounds[c] - 1, is visit n - bounds[c].
    const Index* next = std::lower_bound(bounds, bounds + kBuckets, n - visit);
    return next == bounds ? n : n - next[-1];
  }
}

// Per bucket, how many of a part's visits induce a suffix into it; entry
// 0 counts the visits that induce nothing.
template <class Index>
using ByteCounts = std::array<Index, 257>;

// What the visits [first, last) of a chunk induce, into out, counted in
// `counts`; `chunk_last` bounds the read-ahead to the chunk's final slots.
template <bool left_to_right, class Index>
void gather_counted(const std::uint8_t* s, const Index* sa, Index n, Index first, Index last, Index chunk_last,
                    Induction<Index>* out, ByteCounts<Index>& counts) noexcept {
  for (Index v = first; v < last; ++v) {
    if (v + kGatherAhead < chunk_last) {
      const Index ahead = sa[slot_of<left_to_right>(n, v + kGatherAhead)];
      prefetch(s, std::int64_t{left_to_right ? ahead : ~ahead} - 2);
    }
    const Induction<Index> induced = induction_of<left_to_right>(s, sa[slot_of<left_to_right>(n, v)]);
    out[v - first] = induced;
    ++counts[static_cast<std::size_t>(induced.bucket + 1)];
  }
}

// The chunk [first, last) of a pass over bytes, shared by the team.
template <bool left_to_right, bool restore, class Index>
void induce_byte_chunk(const std::uint8_t* s, Index n, Index* sa, Index* bounds, Index first, Index last,
                       const Context<Index>& context) {
  const ThreadTeam& team = *context.team;
  Induction<Index>* entries = context.scratch.data();
  std::array<ByteCounts<Index>, ThreadBudget::kThreadCap> counts;
  for_all_parts(context, [&](unsigned part) {
    const auto [begin, end] = team.share(first, last, part);
    counts[part].fill(0);
    gather_counted<left_to_right>(s, sa, n, begin, end, last, entries + (begin - first), counts[part]);
  });
  for_all_parts(context, [&](unsigned part) {
    const auto [begin, end] = team.share(first, last, part);
    std::array<Index, 256> at;
    for (std::size_t c = 0; c < 256; ++c) {
      Index before = 0;
      for (unsigned k = 0; k < part; ++k) before += counts[k][c + 1];
      at[c] = left_to_right ? bounds[c] + before : bounds[c] - before;
    }
    Placer<left_to_right, restore, Index> placer;
    for (Index v = begin; v < end; ++v) {
      const Index i = slot_of<left_to_right>(n, v);
      placer.put(sa, at.data(), i, restore ? sa[i] : 0, entries[v - first]);
    }
  });
  for (std::size_t c = 0; c < 256; ++c) {
    Index placed = 0;
    for (unsigned k = 0; k < team.size(); ++k) placed += counts[k][c + 1];
    bounds[c] += left_to_right ? placed : -placed;
  }
}

// A pass over bytes with its placing shared, chunk by chunk. Where the
// chunk would be short (long runs of one byte make many), the caller goes
// on alone for a while. Now and then member 0 places a whole chunk alone,
// to compare (TeamHealth::count_chunk). False when cancelled.
template <bool left_to_right, bool restore, class Index>
bool induce_split(const std::uint8_t* s, Index n, Index* sa, Index* bounds, const Context<Index>& context) {
  TeamHealth& health = *context.health;
  const auto longest = static_cast<Index>(context.scratch.size());
  // Below half a block (8 Ki visits) the team's two runs cost more than
  // they save. Chunks of half a block to two make up about a quarter of
  // an executable's visits, and alone they took longer than all the
  // shared ones.
  const Index shortest = std::max<Index>(context.block / 2, 1);
  const Index alone = std::max<Index>(context.block / 16, 1);
  Index checked = 0;
  for (Index visit = 0; visit < n;) {
    if (visit >= checked) {
      if (context.cancelled()) return false;
      checked = visit + static_cast<Index>(std::min<std::int64_t>(kCheckStride, n - visit));
    }
    const Index end = health.given_up ? visit : chunk_end<left_to_right>(bounds, n, visit);
    if (end - visit >= shortest) {
      const Index last = std::min(end, visit + longest);
      const bool shared = !health.probes_next();
      const TeamHealth::Clock::time_point began = TeamHealth::Clock::now();
      if (shared) {
        induce_byte_chunk<left_to_right, restore>(s, n, sa, bounds, visit, last, context);
      } else {
        place_direct<left_to_right, restore>(s, sa, n, bounds, visit, last - visit);
      }
      health.count_chunk(shared, TeamHealth::Clock::now() - began, last - visit);
      visit = last;
    } else {
      // Once the team is given up, the rest of the pass goes in strides.
      const Index step = health.given_up ? static_cast<Index>(kCheckStride) : std::max(end - visit, alone);
      const Index count = std::min(n - visit, step);
      place_direct<left_to_right, restore>(s, sa, n, bounds, visit, count);
      visit += count;
    }
  }
  return true;
}

template <bool left_to_right, bool restore, class Index, class Char>
bool induce(const Char* s, Index n, Index* sa, Index* bounds, const Context<Index>& context) {
  if (!context.shares(n)) return induce_alone<left_to_right, restore>(s, n, sa, bounds, context);
  if constexpr (sizeof(Char) == 1) {
    return induce_split<left_to_right, restore>(s, n, sa, bounds, context);
  } else {
    return induce_shared<left_to_right, restore>(s, n, sa, bounds, context);
  }
}

template <class Index, class Char>
bool induce_l_types(const Char* s, Index n, Index* sa, Index* heads, const Context<Index>& context) {
  place_induced<true>(
      sa, heads, Induction<Index>{static_cast<Index>(s[n - 1]), n - 1 > 0 && s[n - 2] < s[n - 1] ? ~(n - 1) : n - 1});
  return induce<true, false>(s, n, sa, heads, context);
}

template <bool restore, class Index, class Char>
bool induce_s_types(const Char* s, Index n, Index* sa, Index* ends, const Context<Index>& context) {
  return induce<false, restore>(s, n, sa, ends, context);
}

// LMS substrings are mostly a few bytes long: word compares inline beat a
// call to memcmp.
template <class Char, class Index>
bool same_substring(const Char* s, Index a, Index b, Index length) {
  if constexpr (sizeof(Char) == 1) {
    const std::uint8_t* x = s + a;
    const std::uint8_t* y = s + b;
    for (; length >= 8; length -= 8, x += 8, y += 8) {
      std::uint64_t u;
      std::uint64_t v;
      std::memcpy(&u, x, 8);
      std::memcpy(&v, y, 8);
      if (u != v) return false;
    }
    for (Index k = 0; k < length; ++k) {
      if (x[k] != y[k]) return false;
    }
    return true;
  } else {
    return std::equal(s + a, s + a + length, s + b);
  }
}

// Whether a shared phase counts toward the team's health.
enum class Health { counted, not_counted };

// Calls work(begin, end) over [0, n): shared out among the team when the
// level is large enough, else in strides on this thread. False when
// cancelled.
template <class Index, class Work>
bool for_all_slots(const Context<Index>& context, Index n, Work work, Health health = Health::counted) {
  if (!context.shares(n)) return in_strides(context, n, work);
  if (context.cancelled()) return false;
  ThreadTeam& team = *context.team;
  auto part = [&](unsigned member) {
    const auto [begin, end] = team.share(Index{0}, n, member);
    work(begin, end);
  };
  if (health == Health::counted) {
    context.run(part);
  } else {
    team.run(part);
  }
  return !context.cancelled();
}

// Empties the slots [0, n), leaving the team's health alone: the first
// time, this is where the array's pages are touched, and the members wait
// for one another in the kernel, which tells nothing of how the team fares.
template <class Index>
bool empty_slots(const Context<Index>& context, Index* slots, Index n) {
  return for_all_slots(
      context, n, [slots](Index begin, Index end) { std::fill(slots + begin, slots + end, Index{0}); },
      Health::not_counted);
}

// Splits the slots of the level's buckets among the team (b.parts): with
// few symbols evenly by slots, else by symbols, each part then beginning at
// a bucket's head. Over a bitmap of bucket starts, by words, each part
// beginning at the first bucket that starts in its words.
template <class Index>
void split_buckets(Buckets<Index>& b, const Context<Index>& context) {
  const ThreadTeam& team = *context.team;
  BucketParts<Index>& parts = b.parts;
  parts.count = team.size();
  if (b.counts != nullptr && b.symbols <= kSmallAlphabet) {
    for (unsigned k = 0; k < parts.count; ++k) parts.begin[k] = team.share(Index{0}, b.slots, k).first;
    unsigned k = 0;
    Index head = 0;
    for (Index c = 0; c < b.symbols && k < parts.count; ++c) {
      const Index end = head + b.counts[c];
      for (; k < parts.count && (end > parts.begin[k] || head >= parts.begin[k]); ++k) {
        parts.symbol[k] = c;
        parts.head[k] = head;
      }
      head = end;
    }
    for (; k < parts.count; ++k) {
      parts.symbol[k] = b.symbols;
      parts.head[k] = b.slots;
    }
    return;
  }
  // Per part: the slots of its symbols, or the buckets that start in its
  // words and where the first of them starts.
  std::array<Index, ThreadBudget::kThreadCap> sizes{};
  for_all_parts(context, [&](unsigned k) {
    if (b.counts != nullptr) {
      const auto [first, last] = team.share(Index{0}, b.symbols, k);
      parts.symbol[k] = first;
      sizes[k] = std::accumulate(b.counts + first, b.counts + last, Index{0});
      return;
    }
    const Index words = Buckets<Index>::words_for(b.slots);
    const auto [first, last] = team.share(Index{0}, words, k);
    Index starts = 0;
    for (Index w = first; w < last; ++w) starts += static_cast<Index>(std::popcount(b.starts[w]));
    sizes[k] = starts;
    Index w = first;
    while (w < words && b.starts[w] == 0) ++w;
    parts.begin[k] =
        w < words ? w * Buckets<Index>::kWordBits + static_cast<Index>(std::countr_zero(b.starts[w])) : b.slots;
  });
  Index before = 0;
  for (unsigned k = 0; k < parts.count; ++k) {
    if (b.counts != nullptr) {
      parts.begin[k] = before;
    } else {
      parts.symbol[k] = before;
    }
    parts.head[k] = parts.begin[k];
    before += sizes[k];
  }
}

// compute_bounds, shared by the team when the level is and its tables are
// large enough to be worth it.
template <class Index>
void compute_bounds(Buckets<Index>& b, bool ends, const Context<Index>& context) {
  if (b.parts.count == 0 || !context.shares(b.slots) || b.symbols < context.min_shared_slots) {
    compute_bounds(b, ends);
    return;
  }
  for_all_parts(context, [&](unsigned k) {
    const Index begin = b.parts.begin[k];
    for_each_bucket_in_part(b, k, [&](Index c, Index head, Index end) {
      if (head >= begin) b.bounds[c] = ends ? end : head;
    });
  });
}

// Moves the positive slots of sa[begin, end) to sa[out, ...), in order;
// returns where the next one goes. Branch-free: out <= the read cursor,
// and a store that is not kept is overwritten or left behind.
template <class Index>
Index pack_positive(Index* sa, Index begin, Index end, Index out) {
  for (Index i = begin; i < end; ++i) {
    const Index p = sa[i];
    sa[out] = p;
    out += p > 0;
  }
  return out;
}

// After the right-to-left pass without `restore` (bounds then holds the
// first S-type slot of each bucket), moves the LMS suffixes, in sorted
// order, to the front of the array. A team packs those of each part to the
// part's front, and member 0 then moves the parts together.
template <class Index>
void pack_sorted_lms(Index* sa, const Buckets<Index>& b, const Context<Index>& context) {
  if (b.parts.count == 0 || !context.shares(b.slots)) {
    Index packed = 0;
    for_each_bucket_end(b, [&](Index c, Index end) { packed = pack_positive(sa, b.bounds[c], end, packed); });
    return;
  }
  std::array<Index, ThreadBudget::kThreadCap> packed{};
  for_all_parts(context, [&](unsigned k) {
    const Index begin = b.parts.begin[k];
    const Index end = b.part_end(k);
    Index out = begin;
    for_each_bucket_in_part(b, k, [&](Index c, Index, Index bucket_end) {
      out = pack_positive(sa, std::max(b.bounds[c], begin), std::min(bucket_end, end), out);
    });
    packed[k] = out - begin;
  });
  Index total = packed[0];  // part 0 begins at slot 0
  for (unsigned k = 1; k < b.parts.count; ++k) {
    std::memmove(sa + total, sa + b.parts.begin[k], static_cast<std::size_t>(packed[k]) * sizeof(Index));
    total += packed[k];
  }
}

// True when the suffix at p < n is S-type: its first symbol is smaller than
// the first one after it that differs (none: the suffix runs to the end
// in one symbol and is L-type).
template <class Index, class Char>
bool is_s_type(const Char* s, Index n, Index p) {
  Index k = p + 1;
  while (k < n && s[k] == s[p]) ++k;
  return k < n && s[p] < s[k];
}

// The LMS positions of a level by the parts of the text that the members of
// a team take (ThreadTeam::share): how many each part holds, its leftmost
// one (n: none) and the type of the position after it, so that the members
// can each go through the LMS positions of their part. `parts` is 0 when
// the level is not shared, and only `total` is known.
template <class Index>
struct LmsParts {
  unsigned parts = 0;
  Index total = 0;
  std::array<Index, ThreadBudget::kThreadCap> count{};
  std::array<Index, ThreadBudget::kThreadCap> leftmost{};
  std::array<bool, ThreadBudget::kThreadCap> end_is_s{};

  // visit(p) for the LMS positions of member's part, from the right.
  template <class Char, class Visit>
  void for_each_in_part(const Char* s, Index n, const ThreadTeam& team, unsigned member, Visit visit) const {
    const auto [begin, end] = team.share(Index{0}, n, member);
    for_each_lms_in(s, n, begin, end, end_is_s[member], visit);
  }
};

template <class Index, class Char>
LmsParts<Index> find_lms(const Char* s, Index n, const Context<Index>& context) {
  LmsParts<Index> lms;
  if (!context.shares(n)) {
    for_each_lms_from_right(s, n, [&](Index) { ++lms.total; });
    return lms;
  }
  const ThreadTeam& team = *context.team;
  lms.parts = team.size();
  context.run([&](unsigned member) {
    const auto [begin, end] = team.share(Index{0}, n, member);
    lms.end_is_s[member] = end < n && is_s_type(s, n, end);
    Index count = 0;
    Index leftmost = n;
    for_each_lms_in(s, n, begin, end, lms.end_is_s[member], [&](Index p) {
      ++count;
      leftmost = p;
    });
    lms.count[member] = count;
    lms.leftmost[member] = leftmost;
  });
  for (unsigned m = 0; m < lms.parts; ++m) lms.total += lms.count[m];
  return lms;
}

// Puts the LMS positions at the ends of their buckets, whose ends are in
// b.bounds (and are used up). Over bytes, as one thread going from the
// right would; over a reduced text the members take the slots of a bucket
// as they come, so that equal first symbols come in any order, which is
// all the same for the induction that sorts the LMS substrings: equal
// substrings get equal names whatever their order.
template <class Index, class Char>
void seed_lms_positions(const Char* s, Index n, Index* sa, Buckets<Index>& b, const LmsParts<Index>& lms,
                        const Context<Index>& context) {
  if (lms.parts == 0) {
    for_each_lms_from_right(s, n, [&](Index p) { sa[--b.bounds[s[p]]] = p; });
    return;
  }
  ThreadTeam& team = *context.team;
  if constexpr (sizeof(Char) == 1) {
    using Counts = std::array<Index, 256>;
    std::array<Counts, ThreadBudget::kThreadCap> counts;  // per member and first byte
    context.run([&](unsigned member) {
      Counts& mine = counts[member];
      mine.fill(0);
      lms.for_each_in_part(s, n, team, member, [&](Index p) { ++mine[s[p]]; });
      team.sync();
      Counts at;
      for (std::size_t c = 0; c < 256; ++c) {
        Index after = 0;
        for (unsigned m = member + 1; m < lms.parts; ++m) after += counts[m][c];
        at[c] = b.bounds[c] - after;
      }
      lms.for_each_in_part(s, n, team, member, [&](Index p) { sa[--at[s[p]]] = p; });
    });
  } else {
    context.run([&](unsigned member) {
      lms.for_each_in_part(s, n, team, member, [&](Index p) {
        sa[std::atomic_ref<Index>(b.bounds[s[p]]).fetch_sub(1, std::memory_order_relaxed) - 1] = p;
      });
    });
  }
}

// slots[p / 2] = the length of the LMS substring at p, for every LMS
// position p.
template <class Index, class Char>
void record_lms_lengths(const Char* s, Index n, Index* slots, const LmsParts<Index>& lms,
                        const Context<Index>& context) {
  const auto record = [&](Index next_lms) {
    return [&slots, next_lms](Index p) mutable {
      slots[p >> 1] = next_lms - p + 1;
      next_lms = p;
    };
  };
  if (lms.parts == 0) {
    for_each_lms_from_right(s, n, record(n));
    return;
  }
  const ThreadTeam& team = *context.team;
  context.run([&](unsigned member) {
    Index next_lms = n;
    for (unsigned m = member + 1; m < lms.parts && next_lms == n; ++m) next_lms = lms.leftmost[m];
    lms.for_each_in_part(s, n, team, member, record(next_lms));
  });
}

// The LMS positions in text order, into positions[0, lms.total).
template <class Index, class Char>
void list_lms_positions(const Char* s, Index n, Index* positions, const LmsParts<Index>& lms,
                        const Context<Index>& context) {
  if (lms.parts == 0) {
    Index k = lms.total;
    for_each_lms_from_right(s, n, [&](Index p) { positions[--k] = p; });
    return;
  }
  const ThreadTeam& team = *context.team;
  context.run([&](unsigned member) {
    Index k = 0;
    for (unsigned m = 0; m <= member; ++m) k += lms.count[m];
    lms.for_each_in_part(s, n, team, member, [&](Index p) { positions[--k] = p; });
  });
}

// Moves the names (the nonzero ones of slots[begin, end)), less 1, in
// order to just before `out`, and returns where the first of them went.
// Branch-free, from the right: a store that is not kept lands where the
// next name goes, which is never a slot still to be read when `out` is at
// or after slots + end.
template <class Index>
Index* move_names(const Index* slots, Index begin, Index end, Index* out) {
  for (Index j = end; j-- > begin;) {
    const Index name = slots[j];
    out[-1] = name - 1;
    out -= name != 0;
  }
  return out;
}

// The reduced text: the names in slots[0, count) (slots[p / 2] for LMS
// position p, 0 elsewhere), less 1, in text order into reduced[0,
// lms_count). The names never move down: reduced + k >= slots + j for the
// name at slots[j] that goes to reduced[k]. A team moves the names of each
// part to the end of the part, and member 0 then moves the parts, from the
// last, to their places.
template <class Index>
void list_names(Index* slots, Index count, Index* reduced, Index lms_count, const Context<Index>& context) {
  if (!context.shares(count)) {
    move_names(slots, Index{0}, count, reduced + lms_count);
    return;
  }
  const ThreadTeam& team = *context.team;
  std::array<Index, ThreadBudget::kThreadCap> kept{};
  for_all_parts(context, [&](unsigned k) {
    const auto [begin, end] = team.share(Index{0}, count, k);
    kept[k] = static_cast<Index>(slots + end - move_names(slots, begin, end, slots + end));
  });
  Index* out = reduced + lms_count;
  for (unsigned k = team.size(); k-- > 0;) {
    out -= kept[k];
    std::memmove(out, slots + team.share(Index{0}, count, k).second - kept[k],
                 static_cast<std::size_t>(kept[k]) * sizeof(Index));
  }
}

// Names the sorted LMS substrings in sa[0, lms_count), whose lengths are in
// slots[p / 2]: each gets the rank of its substring among the distinct
// ones, from 1, in slots[p / 2]; the first suffix of each name is marked
// complemented in sa, which marks the start of its bucket in the reduced
// problem (see counts_from_marks). Returns the number of names, or nothing
// when cancelled.
template <class Index, class Char>
std::optional<Index> name_sorted_substrings(const Char* s, Index n, Index* sa, Index* slots, Index lms_count,
                                            const Context<Index>& context) {
  // Marks the slots [begin, end) whose substring differs from the one
  // before, counting them in `names`; `previous` is the position before
  // begin (negative: none). With `naming`, also writes each name, while
  // its slot is still in the cache.
  const auto mark = [&](Index begin, Index end, Index& previous, Index& previous_length, Index& names, auto naming) {
    for (Index i = begin; i < end; ++i) {
      if (i + kAhead < end) {
        const Index ahead = sa[i + kAhead];
        prefetch(s, ahead);
        prefetch(slots, ahead >> 1);
      }
      const Index p = sa[i];
      const Index length = slots[p >> 1];
      // The last LMS substring reaches the sentinel and equals no other.
      const bool same = previous >= 0 && length == previous_length && length <= n - p && length <= n - previous &&
                        same_substring(s, p, previous, length);
      names += !same;
      previous = p;
      previous_length = length;
      if constexpr (decltype(naming)::value) slots[p >> 1] = names;
      sa[i] = same ? p : ~p;
    }
  };
  const auto name = [&](Index begin, Index end, Index names) {
    for (Index i = begin; i < end; ++i) {
      const Index v = sa[i];
      names += v < 0;
      slots[(v < 0 ? ~v : v) >> 1] = names;
    }
  };
  if (!context.shares(lms_count)) {
    Index names = 0;
    Index previous = -1;
    Index previous_length = 0;
    const bool done = in_strides(context, lms_count, [&](Index begin, Index end) {
      mark(begin, end, previous, previous_length, names, std::true_type{});
    });
    if (!done) return std::nullopt;
    return names;
  }
  if (context.cancelled()) return std::nullopt;
  ThreadTeam& team = *context.team;
  // The names of each member's part, after a leading 0; a team has at most
  // kThreadCap members (see Sharing).
  std::array<Index, ThreadBudget::kThreadCap + 1> before{};
  context.run([&](unsigned member) {
    const auto [begin, end] = team.share(Index{0}, lms_count, member);
    Index previous = begin > 0 ? sa[begin - 1] : -1;
    Index previous_length = begin > 0 ? slots[previous >> 1] : 0;
    team.sync();
    Index distinct = 0;
    mark(begin, end, previous, previous_length, distinct, std::false_type{});
    before[member + 1] = distinct;
    team.sync();
    Index names = 0;
    for (unsigned k = 0; k <= member; ++k) names += before[k];
    name(begin, end, names);
  });
  if (context.cancelled()) return std::nullopt;
  Index names = 0;
  for (unsigned k = 0; k <= team.size(); ++k) names += before[k];
  return names;
}

// Sorts the LMS substrings by one round of induction from the LMS positions
// in text order, packs the sorted LMS positions into sa[0, lms_count), and
// names each LMS substring by its rank among the distinct ones. The names,
// in text order of their positions, go to reduced[0, lms_count). Returns the
// number of distinct names, or nothing when cancelled.
template <class Index, class Char>
std::optional<Index> name_lms_substrings(const Char* s, Index n, Index* sa, Buckets<Index>& b,
                                         const LmsParts<Index>& lms, Index* reduced, const Context<Index>& context) {
  const Index lms_count = lms.total;
  if (!empty_slots(context, sa, n)) return std::nullopt;
  compute_bounds(b, true, context);
  seed_lms_positions(s, n, sa, b, lms, context);
  compute_bounds(b, false, context);
  if (!induce_l_types(s, n, sa, b.bounds, context)) return std::nullopt;
  compute_bounds(b, true, context);
  if (!induce_s_types<false>(s, n, sa, b.bounds, context)) return std::nullopt;
  pack_sorted_lms(sa, b, context);
  if (context.cancelled()) return std::nullopt;

  // LMS positions are at least two apart, so p / 2 gives each its own slot
  // in sa[lms_count, lms_count + n / 2). First the substring lengths, then,
  // over the same slots, the names (from 1, so that 0 stays "empty").
  Index* slots = sa + lms_count;
  if (!empty_slots(context, slots, n - lms_count)) return std::nullopt;
  record_lms_lengths(s, n, slots, lms, context);
  const std::optional<Index> names = name_sorted_substrings(s, n, sa, slots, lms_count, context);
  if (!names) return std::nullopt;
  list_names(slots, (n + 1) >> 1, reduced, lms_count, context);
  return names;
}

template <class Index, class Char>
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols, bool marked,
                    const Context<Index>& context);

// The slots a reduced text sorted at 32 bits may use: its text, its array
// and the free slots between them, all as 32-bit indices, like the array
// of a text of fewer than 2^31 bytes.
constexpr std::int64_t kNarrowSlots = std::numeric_limits<std::int32_t>::max();

// An index read or written through a copy of its bytes: the memory of the
// narrowed and widened copies changes type under them.
template <class Index>
inline Index load_index(const void* at) noexcept {
  Index value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <class Index>
inline void store_index(void* at, Index value) noexcept {
  std::memcpy(at, &value, sizeof value);
}

// Sorts the reduced text of a 64-bit sort at 32 bits, in the same memory:
// every pass then moves half the bytes through the caches. `reduced` holds
// the text, `sa` its bucket marks, and `free_space` slots lie between sa +
// count and reduced. The marks and the text are narrowed in place, the
// array sorted, and the array widened back into sa[0, count). Each copy
// goes the way in which it never writes over what it has still to read:
// the narrow text begins no higher than the wide one.
IoStatus sort_narrowed(std::int64_t* reduced, std::int64_t count, std::int64_t* sa, std::int64_t free_space,
                       std::int64_t names, const Context<std::int64_t>& context) {
  using Narrow = std::int32_t;
  const std::int64_t narrow_free = std::min(count + 2 * free_space, kNarrowSlots - 2 * count);
  auto* narrow_sa = reinterpret_cast<Narrow*>(sa);
  Narrow* narrow_text = narrow_sa + count + narrow_free;
  // In strides, from the first: each stride only writes over what the
  // strides before it have read.
  const bool narrowed =
      in_strides(context, count,
                 [&](std::int64_t begin, std::int64_t end) {
                   for (std::int64_t i = begin; i < end; ++i) {
                     store_index<Narrow>(narrow_sa + i, load_index<std::int64_t>(sa + i) < 0 ? -1 : 0);
                   }
                 }) &&
      in_strides(context, count, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          store_index(narrow_text + i, static_cast<Narrow>(load_index<std::int64_t>(reduced + i)));
        }
      });
  if (!narrowed) return std::unexpected(cancelled_error());
  const Context<Narrow> narrow{context.team,
                               context.health,
                               context.control,
                               context.narrow_scratch,
                               static_cast<Narrow>(std::min<std::int64_t>(context.min_shared_slots, kNarrowSlots)),
                               static_cast<Narrow>(context.block),
                               context.late,
                               {},
                               0};
  BD_RETURN_IF_ERROR(sort_level<Narrow, Narrow>(narrow_text, static_cast<Narrow>(count), narrow_sa,
                                                static_cast<Narrow>(narrow_free), static_cast<Narrow>(names), true,
                                                narrow));
  for (std::int64_t i = count; i-- > 0;) store_index(sa + i, std::int64_t{load_index<Narrow>(narrow_sa + i)});
  return {};
}

// Sorts the reduced text in reduced[0, count), of `names` symbols, into
// sa[0, count), with `free_space` slots of scratch between them.
template <class Index>
IoStatus sort_reduced_text(Index* reduced, Index count, Index* sa, Index free_space, Index names,
                           const Context<Index>& context) {
  if constexpr (sizeof(Index) == 8) {
    if (static_cast<std::uint64_t>(count) <= context.narrow_limit && 2 * count <= kNarrowSlots) {
      return sort_narrowed(reduced, count, sa, free_space, names, context);
    }
  }
  return sort_level<Index, Index>(reduced, count, sa, free_space, names, true, context);
}

// Orders the LMS suffixes: from the names when they are all distinct,
// otherwise by sorting the reduced text of names, a problem of the same
// kind in the array's own space: its suffix array in sa[0, lms_count), its
// text at the top of the free slots. Leaves the LMS positions in suffix
// order in sa[0, lms_count).
template <class Index, class Char>
IoStatus sort_lms_suffixes(const Char* s, Index n, Index* sa, Index free_space, Buckets<Index>& b,
                           const LmsParts<Index>& lms, const Context<Index>& context) {
  const Index lms_count = lms.total;
  Index* reduced = sa + n + free_space - lms_count;
  const std::optional<Index> names = name_lms_substrings(s, n, sa, b, lms, reduced, context);
  if (!names) return std::unexpected(cancelled_error());
  if (*names < lms_count) {
    const Index child_free = static_cast<Index>(reduced - sa) - lms_count;
    BD_RETURN_IF_ERROR(sort_reduced_text(reduced, lms_count, sa, child_free, *names, context));
  } else if (!for_all_slots(context, lms_count, [&](Index begin, Index end) {
               for (Index i = begin; i < end; ++i) sa[reduced[i]] = i;
             })) {
    return std::unexpected(cancelled_error());
  }
  list_lms_positions(s, n, reduced, lms, context);
  if (!for_all_slots(context, lms_count, [&](Index begin, Index end) {
        for (Index i = begin; i < end; ++i) {
          if (i + kAhead < end) prefetch(reduced, sa[i + kAhead]);
          sa[i] = reduced[sa[i]];
        }
      })) {
    return std::unexpected(cancelled_error());
  }
  return {};
}

// Moves the sorted LMS suffixes in sa[0, lms_count) to the ends of their
// buckets and empties every other slot. Sorted, they come grouped by their
// first symbol; with 256 symbols each group is found by a binary search and
// moved as a block, from the last bucket down, so that no group lands on
// one not yet moved.
template <class Index, class Char>
void seed_lms(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count) {
  if constexpr (sizeof(Char) == 1) {
    std::array<Index, 257> group{};  // group[c]: the first of the LMS suffixes starting with c
    for (unsigned c = 1; c < 257; ++c) {
      group[c] = static_cast<Index>(
          std::partition_point(sa + group[c - 1], sa + lms_count, [&](Index p) { return s[p] < c; }) - sa);
    }
    std::array<Index, 257> ends{};
    for_each_bucket_end(b, [&](Index c, Index end) { ends[static_cast<std::size_t>(c) + 1] = end; });
    for (unsigned c = 256; c-- > 0;) {
      const Index count = group[c + 1] - group[c];
      std::memmove(sa + ends[c + 1] - count, sa + group[c], static_cast<std::size_t>(count) * sizeof(Index));
    }
    for (unsigned c = 0; c < 256; ++c) {
      std::fill(sa + ends[c], sa + ends[c + 1] - (group[c + 1] - group[c]), Index{0});
    }
  } else {
    std::fill(sa + lms_count, sa + n, Index{0});
    compute_bounds(b, true);
    for (Index i = lms_count - 1; i >= 0; --i) {
      if (i >= kAhead) prefetch(s, sa[i - kAhead]);
      const Index p = sa[i];
      sa[i] = 0;
      sa[--b.bounds[s[p]]] = p;
    }
  }
}

// Puts the sorted LMS suffixes at the ends of their buckets and induces the
// whole array from them.
template <class Index, class Char>
IoStatus induce_from_lms(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count,
                         const Context<Index>& context) {
  seed_lms(s, n, sa, b, lms_count);
  compute_bounds(b, false, context);
  if (!induce_l_types(s, n, sa, b.bounds, context)) return std::unexpected(cancelled_error());
  compute_bounds(b, true, context);
  if (!induce_s_types<true>(s, n, sa, b.bounds, context)) return std::unexpected(cancelled_error());
  return {};
}

// counts_from_marks, the team counting a part of the slots each: a part's
// first and last bucket may go on in the parts beside it, and are added to
// atomically; those in between are the part's alone.
template <class Index>
void counts_from_marks(const Index* sa, Index n, Index* counts, Index symbols, const Context<Index>& context) {
  if (!context.shares(n)) {
    std::fill(counts, counts + symbols, Index{0});
    counts_from_marks(sa, n, counts);
    return;
  }
  const ThreadTeam& team = *context.team;
  std::array<Index, ThreadBudget::kThreadCap> marks{};
  for_all_parts(context, [&](unsigned k) {
    const auto [first, last] = team.share(Index{0}, symbols, k);
    std::fill(counts + first, counts + last, Index{0});
    const auto [begin, end] = team.share(Index{0}, n, k);
    Index count = 0;
    for (Index i = begin; i < end; ++i) count += sa[i] < 0;
    marks[k] = count;
  });
  for_all_parts(context, [&](unsigned k) {
    const auto [begin, end] = team.share(Index{0}, n, k);
    const Index before = std::accumulate(marks.begin(), marks.begin() + k, Index{0});
    const auto add = [&](Index c, Index slots) {
      if (slots > 0) std::atomic_ref<Index>(counts[c]).fetch_add(slots, std::memory_order_relaxed);
    };
    if (marks[k] == 0) {
      add(before - 1, end - begin);
      return;
    }
    const Index* first_mark = std::find_if(sa + begin, sa + end, [](Index v) { return v < 0; });
    Index last_mark = end - 1;
    while (sa[last_mark] >= 0) --last_mark;
    add(before - 1, static_cast<Index>(first_mark - sa) - begin);
    Index c = before - 1;
    for (Index i = static_cast<Index>(first_mark - sa); i < last_mark; ++i) {
      c += sa[i] < 0;
      ++counts[c];
    }
    add(before + marks[k] - 1, end - last_mark);
  });
}

// How many times each byte occurs, the team counting a part each.
template <class Index, class Char>
void count_symbols(const Char* s, Index n, Index* counts, Index symbols, const Context<Index>& context) {
  if (sizeof(Char) != 1 || !context.shares(n)) {
    count_symbols(s, n, counts, symbols);
    return;
  }
  std::fill(counts, counts + symbols, Index{0});
  const ThreadTeam& team = *context.team;
  context.run([&](unsigned member) {
    const auto [begin, end] = team.share(Index{0}, n, member);
    std::array<Index, 256> mine{};
    for (Index i = begin; i < end; ++i) ++mine[s[i]];
    for (std::size_t c = 0; c < 256; ++c) {
      if (mine[c] != 0) std::atomic_ref<Index>(counts[c]).fetch_add(mine[c], std::memory_order_relaxed);
    }
  });
}

// Places the bucket tables of one level: at the top of the free slots when
// they fit (which then shrink by as much), otherwise in `owned`. `marked`:
// the buckets are marked in sa[0, n), as for a reduced text.
template <class Index, class Char>
IoStatus place_buckets(const Char* s, Index n, Index* sa, Index& free_space, bool marked, Buckets<Index>& b,
                       HeapArray<Index>& owned, const Context<Index>& context) {
  const Index symbols = b.symbols;
  const Index words = marked ? Buckets<Index>::words_for(n) : 0;
  // The counts, or, with marks and too little room for them, the bitmap.
  const bool with_counts =
      !marked || free_space >= 2 * symbols || (free_space < symbols + words && symbols <= kSmallAlphabet);
  const Index table = symbols + (with_counts ? symbols : words);
  Index* tables = nullptr;
  if (free_space >= table) {
    free_space -= table;
    tables = sa + n + free_space;
  } else {
    auto allocated = HeapArray<Index>::zeroed(static_cast<std::size_t>(table));
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    owned = std::move(*allocated);
    tables = owned.data();
  }
  b.bounds = tables;
  if (with_counts) {
    b.counts = tables + symbols;
    if (marked) {
      counts_from_marks(sa, n, b.counts, symbols, context);
    } else {
      count_symbols(s, n, b.counts, symbols, context);
    }
  } else {
    b.starts = reinterpret_cast<typename Buckets<Index>::Word*>(tables + symbols);
    const Index words = Buckets<Index>::words_for(n);
    if (!context.shares(n)) {
      starts_from_marks(sa, n, b.starts, Index{0}, words);
    } else {
      for_all_parts(context, [&](unsigned k) {
        const auto [first, last] = context.team->share(Index{0}, words, k);
        starts_from_marks(sa, n, b.starts, first, last);
      });
    }
  }
  return {};
}

// One level: s[0, n) over symbols [0, symbols), result in sa[0, n); the
// slots sa[n, n + free_space) are scratch space.
template <class Index, class Char>
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols, bool marked,
                    const Context<Index>& context) {
  if (n == 0) return {};
  BD_RETURN_IF_ERROR(checkpoint(context.control));
  HeapArray<Index> owned;
  Buckets<Index> b;
  b.symbols = symbols;
  b.slots = n;
  BD_RETURN_IF_ERROR(place_buckets(s, n, sa, free_space, marked, b, owned, context));
  if (context.shares(n)) split_buckets(b, context);

  const LmsParts<Index> lms = find_lms(s, n, context);
  if (lms.total > 0) BD_RETURN_IF_ERROR(sort_lms_suffixes(s, n, sa, free_space, b, lms, context));
  return induce_from_lms(s, n, sa, b, lms.total, context);
}

// The team and scratch of a sort: no team for small texts or one thread,
// and none when the memory for its ring cannot be had (the sort then runs
// on the calling thread, as fast as it can there).
template <class Index>
struct Sharing {
  std::optional<ThreadTeam> team;
  HeapArray<Induction<Index>> scratch;
  // The same for the reduced texts a 64-bit sort sorts at 32 bits.
  HeapArray<Induction<std::int32_t>> narrow_scratch;
  TeamHealth health;
  std::int64_t block = kTeamBlockSlots;

  Sharing(std::size_t size, unsigned threads, std::uint64_t min_shared_slots) noexcept {
    threads = std::min(threads, ThreadBudget::kThreadCap);
    if (threads >= 2 && size >= min_shared_slots) {
      // Tests lower the threshold to share small texts: blocks shrink with
      // it, so that such a text still makes many.
      block = std::clamp<std::int64_t>(static_cast<std::int64_t>(min_shared_slots / 16), 16, kTeamBlockSlots);
      auto entries = HeapArray<Induction<Index>>::zeroed(static_cast<std::size_t>(kScratchBlocks * block));
      if (entries) {
        scratch = std::move(*entries);
        team.emplace(threads);
      }
      if constexpr (sizeof(Index) == 8) {
        auto narrow = HeapArray<Induction<std::int32_t>>::zeroed(scratch.size());
        if (narrow) narrow_scratch = std::move(*narrow);
      }
    }
  }
};

}  // namespace

template <SuffixIndex Index>
IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text, const TaskControl* control,
                                              unsigned threads, std::uint64_t min_shared_slots, LateGatherers* late,
                                              std::uint64_t narrow_limit) noexcept {
  if constexpr (sizeof(Index) == 4) {
    if (!fits_32bit_indices(text.size())) return std::unexpected(out_of_memory_error());
  }
  BD_RETURN_IF_ERROR(checkpoint(control));
  const auto n = static_cast<Index>(text.size());
  auto array = HeapArray<Index>::zeroed(text.size() + 1);
  if (!array) return array;
  Index* sa = array->data();
  prefer_huge_pages(sa, array->size() * sizeof(Index));
  sa[0] = n;
  min_shared_slots = std::max<std::uint64_t>(min_shared_slots, 1);
  Sharing<Index> sharing(text.size(), threads, min_shared_slots);
  sharing.health.kept = late != nullptr;
  const auto shared_level = static_cast<Index>(std::min<std::uint64_t>(min_shared_slots, text.size() + 1));
  Context<Index> context{sharing.team ? &*sharing.team : nullptr,
                         &sharing.health,
                         control,
                         sharing.scratch.span(),
                         shared_level,
                         static_cast<Index>(sharing.block),
                         late,
                         sharing.narrow_scratch.span(),
                         narrow_limit};
  BD_RETURN_IF_ERROR(sort_level<Index, std::uint8_t>(text.data(), n, sa + 1, 0, 256, false, context));
  return array;
}

template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>, const TaskControl*,
                                                                  unsigned, std::uint64_t, LateGatherers*,
                                                                  std::uint64_t) noexcept;
template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>, const TaskControl*,
                                                                  unsigned, std::uint64_t, LateGatherers*,
                                                                  std::uint64_t) noexcept;

}  // namespace bindelta
