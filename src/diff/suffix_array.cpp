#include "diff/suffix_array.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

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

template <class Index>
void starts_from_marks(const Index* sa, Index n, typename Buckets<Index>::Word* starts) {
  using Word = typename Buckets<Index>::Word;
  const Index words = Buckets<Index>::words_for(n);
  for (Index w = 0; w < words; ++w) {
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

// Calls visit(p) for every LMS position p, from the right end to the left.
//
// The types go 64 positions at a time. A position is S-type when its
// successor is larger, or equal and S-type: with position base + 63 - j at
// bit j, that is a carry chain, "smaller" generating and "equal"
// propagating the carry that enters from the block to the right, so one
// addition gives the types of a whole block.
template <class Index, class Char, class Visit>
void for_each_lms_from_right(const Char* s, Index n, Visit visit) {
  if (n < 2) return;
  const Index split = (n - 1) / 64 * 64;
  bool next_is_s = false;
  Char next = s[n - 1];
  for (Index i = n - 2; i >= split; --i) {
    const Char c = s[i];
    const bool is_s = c < next || (c == next && next_is_s);
    if (!is_s && next_is_s) visit(i + 1);
    next_is_s = is_s;
    next = c;
  }
  // The type of the position just right of the block, whose own LMS test
  // waits for the type of the block's last position.
  std::uint64_t right_is_s = next_is_s ? 1 : 0;
  for (Index base = split - 64; base >= 0; base -= 64) {
    std::uint64_t less;
    std::uint64_t equal;
    compare_neighbours(s, base, less, equal);
    const std::uint64_t generate = reverse_bits(less);
    const std::uint64_t either = generate | reverse_bits(equal);
    const unsigned __int128 sum = static_cast<unsigned __int128>(either) + generate + right_is_s;
    const std::uint64_t carries = static_cast<std::uint64_t>(sum) ^ either ^ generate;
    const std::uint64_t is_s = (carries >> 1) | (static_cast<std::uint64_t>(sum >> 64) << 63);
    if (right_is_s && !(is_s & 1)) visit(base + 64);
    for (std::uint64_t lms = is_s & (~is_s >> 1); lms != 0; lms &= lms - 1) {
      visit(base + 63 - static_cast<Index>(__builtin_ctzll(lms)));
    }
    right_is_s = is_s >> 63;
  }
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

template <bool left_to_right, class Index, class Char>
inline Induction<Index> induction_of(const Char* s, Index x) noexcept {
  if constexpr (left_to_right) {
    if (x <= 0) return {};
    const Index j = x - 1;
    const Char c = s[j];
    const Char before = s[j - (j > 0)];
    return {static_cast<Index>(c), before < c ? ~j : j};
  } else {
    if (x >= 0) return {};
    const Index j = ~x - 1;
    const Char c = s[j];
    const Char before = s[j - (j > 0)];
    return {static_cast<Index>(c), ((j > 0) & (before <= c)) ? ~j : j};
  }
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

// The slot at i on one thread: reads it, puts away what it induces, and in
// a restoring right-to-left pass gives it its position back.
template <bool left_to_right, bool restore, class Index, class Char>
inline void induce_at(const Char* s, Index* sa, Index* bounds, Index i) noexcept {
  const Index x = sa[i];
  const Induction<Index> induced = induction_of<left_to_right>(s, x);
  if (induced.bucket < 0) return;
  if constexpr (!left_to_right && restore) sa[i] = ~x;
  place_induced<left_to_right>(sa, bounds, induced);
}

// What every level works with: the team that shares the passes (or none)
// and the control that may cancel the sort.
// How a team fares: member 0's time at work and waiting in shared passes.
// A team whose members keep it waiting (a machine with fewer free
// processors than the team has members) is given up: the rest of the sort
// runs on member 0 alone, which is then faster.
struct TeamHealth {
  std::chrono::steady_clock::duration worked{};
  std::chrono::steady_clock::duration waited{};
  std::uint64_t stages = 0;
  bool given_up = false;

  void count(std::chrono::steady_clock::duration work, std::chrono::steady_clock::duration wait) noexcept {
    worked += work;
    waited += wait;
    ++stages;
    given_up = given_up || (stages >= kStagesBeforeVerdict && waited > 3 * worked + std::chrono::milliseconds(2));
  }

  static constexpr std::uint64_t kStagesBeforeVerdict = 8;
};

template <class Index>
struct Context {
  ThreadTeam* team = nullptr;
  TeamHealth* health = nullptr;  // with a team
  const TaskControl* control = nullptr;
  // The scratch of shared passes; empty when the team has one member.
  std::span<Induction<Index>> scratch;
  // Levels (and passes) of fewer slots are sorted by one thread; stages of
  // fewer than min_stage slots are run by one member.
  Index min_shared_slots = 0;
  Index min_stage = 1;

  [[nodiscard]] bool cancelled() const noexcept { return control != nullptr && control->cancelled(); }
  // True when a level of n slots is worth sharing.
  [[nodiscard]] bool shares(Index n) const noexcept {
    return team != nullptr && team->size() > 1 && !scratch.empty() && n >= min_shared_slots && !health->given_up;
  }
};

// Calls pass(begin, end) over [0, n) in pieces of kCheckStride slots (from
// the right end when `from_right`), polling for cancellation in between.
// False when cancelled.
template <class Index, class Pass>
bool in_strides(const Context<Index>& context, Index n, bool from_right, Pass pass) {
  const Index stride = static_cast<Index>(kCheckStride);
  for (Index done = 0; done < n; done += std::min(stride, n - done)) {
    if (context.cancelled()) return false;
    const Index length = std::min(stride, n - done);
    if (from_right) {
      pass(n - done - length, n - done);
    } else {
      pass(done, done + length);
    }
  }
  return true;
}

// Slots per stage of a shared pass, at most; a stage of fewer slots than
// a 32nd of the smallest shared level is run by one member, as the
// members' syncing would cost more than it saves.
constexpr std::int64_t kStageSlots = std::int64_t{1} << 18;
constexpr std::int64_t kStagesPerSharedLevel = 32;

// One pass over a text of bytes, shared by a team in stages. A stage is a
// block of slots inside one bucket that no slot of the block induces
// into: every suffix induced lies in a later bucket (in the pass's order)
// or in the same bucket beyond its moving bound, and the bound is already
// beyond the block. The slots of a block thus keep their values while it
// is worked on, and the members each take a part of it: they read what
// each slot induces (the random reads of the text, the costly part of the
// pass) and count it per bucket; then each writes its own into the bucket
// ranges after those of the members before it, which is where one thread
// going through the block in order would have put them. Where the bound
// leaves too short a block, member 0 goes on alone for a while. False when
// cancelled.
template <bool left_to_right, bool restore, class Index>
bool induce_shared(const std::uint8_t* s, Index n, Index* sa, Index* bounds, const Context<Index>& context,
                   const std::array<Index, 257>& edges) {
  ThreadTeam& team = *context.team;
  const unsigned members = team.size();
  using Counts = std::array<Index, 256>;
  std::array<Counts, ThreadBudget::kThreadCap> counts;  // a team has at most kThreadCap members
  Induction<Index>* scratch = context.scratch.data();
  const Index most = static_cast<Index>(std::min<std::int64_t>(kStageSlots, std::int64_t{n}));
  // A stage: the visits [visited, visited + length), counted in the pass's
  // order (slot i is visit i from the left, visit n - 1 - i from the
  // right), and whether member 0 takes them alone. Length 0 ends the pass.
  struct Stage {
    Index visited = 0;
    Index length = 0;
    bool alone = false;
  };
  const auto slot_of = [&](Index visit) { return left_to_right ? visit : n - 1 - visit; };
  // The stage at `visited` with the bucket bounds `bound`; member 0 only.
  std::size_t bucket = left_to_right ? 0 : 255;
  bool stop = false;
  const auto stage_at = [&](Index visited, const Index* bound) -> Stage {
    if (visited == n) return {};
    if (context.cancelled()) {
      stop = true;
      return {};
    }
    if (context.health->given_up) {
      return {visited, std::min(static_cast<Index>(kCheckStride), n - visited), true};
    }
    const Index i = slot_of(visited);
    Index shared = 0;
    if constexpr (left_to_right) {
      while (edges[bucket + 1] <= i) ++bucket;
      Index limit = edges[bucket + 1];
      if (bound[bucket] > i) limit = std::min(limit, bound[bucket]);
      shared = std::min(limit - i, most);
    } else {
      while (edges[bucket] > i) --bucket;
      Index limit = edges[bucket];
      if (bound[bucket] <= i) limit = std::max(limit, bound[bucket]);
      shared = std::min(i + 1 - limit, most);
    }
    if (shared >= context.min_stage) return {visited, shared, false};
    return {visited, std::min(context.min_stage, n - visited), true};
  };
  // Stage t is in plan[t % 2]: member 0 writes the next one while the
  // others may still be reading the current one, and only after the sync
  // that ended the stage before, whose plan it overwrites.
  std::array<Stage, 2> plan{stage_at(0, bounds), Stage{}};
  team.run([&](unsigned member) {
    std::size_t t = 0;
    for (Stage here = plan[0]; here.length > 0; here = plan[++t % 2]) {
      Stage& next = plan[(t + 1) % 2];
      if (here.alone) {
        if (member == 0) {
          // On until a stage can be shared again; the others wait.
          Stage run = here;
          while (run.alone) {
            for (Index k = 0; k < run.length; ++k) {
              if (k + kAhead < run.length) {
                const Index v = sa[slot_of(run.visited + k + kAhead)];
                prefetch(s, std::int64_t{left_to_right ? v : ~v} - 2);
              }
              induce_at<left_to_right, restore>(s, sa, bounds, slot_of(run.visited + k));
            }
            run = stage_at(run.visited + run.length, bounds);
          }
          next = run;
        }
        team.sync();
        continue;
      }
      using Clock = std::chrono::steady_clock;
      const Clock::time_point began = member == 0 ? Clock::now() : Clock::time_point{};
      const auto [from, to] = team.share(Index{0}, here.length, member);
      Counts& mine = counts[member];
      mine.fill(0);
      for (Index k = from; k < to; ++k) {
        const Index i = slot_of(here.visited + k);
        if (k + kAhead < to) {
          const Index v = sa[slot_of(here.visited + k + kAhead)];
          prefetch(s, std::int64_t{left_to_right ? v : ~v} - 2);
        }
        const Index x = sa[i];
        const Induction<Index> induced = induction_of<left_to_right>(s, x);
        scratch[k] = induced;
        if (induced.bucket < 0) continue;
        if constexpr (!left_to_right && restore) sa[i] = ~x;
        ++mine[static_cast<std::size_t>(induced.bucket)];
      }
      const Clock::time_point read = member == 0 ? Clock::now() : Clock::time_point{};
      team.sync();
      const Clock::time_point counted = member == 0 ? Clock::now() : Clock::time_point{};
      Counts at;
      for (std::size_t c = 0; c < 256; ++c) {
        Index before = 0;
        for (unsigned m = 0; m < member; ++m) before += counts[m][c];
        at[c] = left_to_right ? bounds[c] + before : bounds[c] - before;
      }
      Counts moved;
      if (member == 0) {
        for (std::size_t c = 0; c < 256; ++c) {
          Index total = 0;
          for (unsigned m = 0; m < members; ++m) total += counts[m][c];
          moved[c] = left_to_right ? bounds[c] + total : bounds[c] - total;
        }
        next = stage_at(here.visited + here.length, moved.data());
      }
      for (Index k = from; k < to; ++k) {
        const Induction<Index>& induced = scratch[k];
        if (induced.bucket < 0) continue;
        place_induced<left_to_right>(sa, at.data(), induced);
      }
      const Clock::time_point written = member == 0 ? Clock::now() : Clock::time_point{};
      team.sync();
      if (member == 0) {
        std::copy(moved.begin(), moved.end(), bounds);
        context.health->count((read - began) + (written - counted), (counted - read) + (Clock::now() - written));
      }
    }
  });
  return !stop;
}

// One pass on one thread, prefetching the text for the slot kAhead on.
template <bool left_to_right, bool restore, class Index, class Char>
bool induce_alone(const Char* s, Index n, Index* sa, Index* bounds, const Context<Index>& context) {
  return in_strides(context, n, !left_to_right, [&](Index begin, Index end) {
    if constexpr (left_to_right) {
      for (Index i = begin; i < end; ++i) {
        if (i < n - kAhead) prefetch(s, std::int64_t{sa[i + kAhead]} - 2);
        induce_at<true, restore>(s, sa, bounds, i);
      }
    } else {
      for (Index i = end - 1; i >= begin; --i) {
        if (i >= kAhead) prefetch(s, std::int64_t{~sa[i - kAhead]} - 2);
        induce_at<false, restore>(s, sa, bounds, i);
      }
    }
  });
}

template <bool left_to_right, bool restore, class Index, class Char>
bool induce(const Char* s, Index n, Index* sa, Index* bounds, const Context<Index>& context, const Buckets<Index>& b) {
  if constexpr (sizeof(Char) == 1) {
    if (context.shares(n)) {
      std::array<Index, 257> edges{};  // edges[c]: the first slot of bucket c
      for_each_bucket_end(b, [&](Index c, Index end) { edges[static_cast<std::size_t>(c) + 1] = end; });
      for (std::size_t c = 1; c < 257; ++c) edges[c] = std::max(edges[c], edges[c - 1]);
      return induce_shared<left_to_right, restore>(s, n, sa, bounds, context, edges);
    }
  }
  return induce_alone<left_to_right, restore>(s, n, sa, bounds, context);
}

template <class Index, class Char>
bool induce_l_types(const Char* s, Index n, Index* sa, Index* heads, const Context<Index>& context,
                    const Buckets<Index>& b) {
  place_induced<true>(
      sa, heads, Induction<Index>{static_cast<Index>(s[n - 1]), n - 1 > 0 && s[n - 2] < s[n - 1] ? ~(n - 1) : n - 1});
  return induce<true, false>(s, n, sa, heads, context, b);
}

template <bool restore, class Index, class Char>
bool induce_s_types(const Char* s, Index n, Index* sa, Index* ends, const Context<Index>& context,
                    const Buckets<Index>& b) {
  return induce<false, restore>(s, n, sa, ends, context, b);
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

// After the right-to-left pass without `restore` (bounds then holds the
// first S-type slot of each bucket), moves the LMS suffixes, in sorted
// order, to the front of the array.
template <class Index>
void pack_sorted_lms(Index* sa, const Buckets<Index>& b) {
  Index packed = 0;
  for_each_bucket_end(b, [&](Index c, Index end) {
    // Branch-free: the store below the read cursor is harmless when it is
    // not kept.
    for (Index i = b.bounds[c]; i < end; ++i) {
      const Index p = sa[i];
      sa[packed] = p;
      packed += p > 0;
    }
  });
}

// Calls work(begin, end) over [0, n): shared out among the team when the
// level is large enough, else in strides on this thread. False when
// cancelled.
template <class Index, class Work>
bool for_all_slots(const Context<Index>& context, Index n, Work work) {
  if (!context.shares(n)) return in_strides(context, n, false, work);
  if (context.cancelled()) return false;
  ThreadTeam& team = *context.team;
  team.run([&](unsigned member) {
    const auto [begin, end] = team.share(Index{0}, n, member);
    work(begin, end);
  });
  return !context.cancelled();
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
    const bool done = in_strides(context, lms_count, false, [&](Index begin, Index end) {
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
  team.run([&](unsigned member) {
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
std::optional<Index> name_lms_substrings(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count,
                                         Index* reduced, const Context<Index>& context) {
  if (!for_all_slots(context, n, [&](Index begin, Index end) { std::fill(sa + begin, sa + end, Index{0}); })) {
    return std::nullopt;
  }
  compute_bounds(b, true);
  for_each_lms_from_right(s, n, [&](Index p) { sa[--b.bounds[s[p]]] = p; });
  compute_bounds(b, false);
  if (!induce_l_types(s, n, sa, b.bounds, context, b)) return std::nullopt;
  compute_bounds(b, true);
  if (!induce_s_types<false>(s, n, sa, b.bounds, context, b)) return std::nullopt;
  pack_sorted_lms(sa, b);
  if (context.cancelled()) return std::nullopt;

  // LMS positions are at least two apart, so p / 2 gives each its own slot
  // in sa[lms_count, lms_count + n / 2). First the substring lengths, then,
  // over the same slots, the names (from 1, so that 0 stays "empty").
  Index* slots = sa + lms_count;
  std::fill(slots, sa + n, Index{0});
  Index next_lms = n;
  for_each_lms_from_right(s, n, [&](Index p) {
    slots[p >> 1] = next_lms - p + 1;
    next_lms = p;
  });
  const std::optional<Index> names = name_sorted_substrings(s, n, sa, slots, lms_count, context);
  if (!names) return std::nullopt;
  // Branch-free, from the right: a store that is not kept lands where the
  // next name goes, never on a slot still to be read.
  Index k = lms_count;
  for (Index j = (n - 1) >> 1; j >= 0 && k > 0; --j) {
    const Index name = slots[j];
    reduced[k - 1] = name - 1;
    k -= name != 0;
  }
  return names;
}

template <class Index, class Char>
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols, bool marked,
                    const Context<Index>& context);

// Orders the LMS suffixes: from the names when they are all distinct,
// otherwise by sorting the reduced text of names, a problem of the same
// kind in the array's own space: its suffix array in sa[0, lms_count), its
// text at the top of the free slots. Leaves the LMS positions in suffix
// order in sa[0, lms_count).
template <class Index, class Char>
IoStatus sort_lms_suffixes(const Char* s, Index n, Index* sa, Index free_space, Buckets<Index>& b, Index lms_count,
                           const Context<Index>& context) {
  Index* reduced = sa + n + free_space - lms_count;
  const std::optional<Index> names = name_lms_substrings(s, n, sa, b, lms_count, reduced, context);
  if (!names) return std::unexpected(cancelled_error());
  if (*names < lms_count) {
    const Index child_free = static_cast<Index>(reduced - sa) - lms_count;
    BD_RETURN_IF_ERROR(sort_level<Index, Index>(reduced, lms_count, sa, child_free, *names, true, context));
  } else if (!for_all_slots(context, lms_count, [&](Index begin, Index end) {
               for (Index i = begin; i < end; ++i) sa[reduced[i]] = i;
             })) {
    return std::unexpected(cancelled_error());
  }
  Index k = lms_count;
  for_each_lms_from_right(s, n, [&](Index p) { reduced[--k] = p; });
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
  compute_bounds(b, false);
  if (!induce_l_types(s, n, sa, b.bounds, context, b)) return std::unexpected(cancelled_error());
  compute_bounds(b, true);
  if (!induce_s_types<true>(s, n, sa, b.bounds, context, b)) return std::unexpected(cancelled_error());
  return {};
}

template <class Index, class Char>
Index count_lms(const Char* s, Index n) {
  Index count = 0;
  for_each_lms_from_right(s, n, [&](Index) { ++count; });
  return count;
}

// How many times each byte occurs, the team counting a part each.
template <class Index, class Char>
void count_symbols(const Char* s, Index n, Index* counts, Index symbols, const Context<Index>& context) {
  if (sizeof(Char) != 1 || !context.shares(n)) {
    count_symbols(s, n, counts, symbols);
    return;
  }
  std::fill(counts, counts + symbols, Index{0});
  ThreadTeam& team = *context.team;
  team.run([&](unsigned member) {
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
      std::fill(b.counts, b.counts + symbols, Index{0});
      counts_from_marks(sa, n, b.counts);
    } else {
      count_symbols(s, n, b.counts, symbols, context);
    }
  } else {
    b.starts = reinterpret_cast<typename Buckets<Index>::Word*>(tables + symbols);
    starts_from_marks(sa, n, b.starts);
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

  const Index lms_count = count_lms(s, n);
  if (lms_count > 0) {
    BD_RETURN_IF_ERROR(sort_lms_suffixes(s, n, sa, free_space, b, lms_count, context));
  }
  return induce_from_lms(s, n, sa, b, lms_count, context);
}

// The team and scratch of a shared sort: none for small texts or one
// thread, and none when the memory cannot be had (the sort then runs on
// the calling thread, as fast as it can there).
template <class Index>
struct Sharing {
  std::optional<ThreadTeam> team;
  HeapArray<Induction<Index>> scratch;
  TeamHealth health;

  Sharing(std::size_t size, unsigned threads, std::uint64_t min_shared_slots) noexcept {
    threads = std::min(threads, ThreadBudget::kThreadCap);
    if (threads < 2 || size < min_shared_slots) return;
    auto allocated = HeapArray<Induction<Index>>::zeroed(static_cast<std::size_t>(kStageSlots));
    if (!allocated) return;
    scratch = std::move(*allocated);
    team.emplace(threads);
  }
};

}  // namespace

template <SuffixIndex Index>
IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text, const TaskControl* control,
                                              unsigned threads, std::uint64_t min_shared_slots) noexcept {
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
  const auto shared_level = static_cast<Index>(std::min<std::uint64_t>(min_shared_slots, text.size() + 1));
  Context<Index> context{sharing.team ? &*sharing.team : nullptr,
                         &sharing.health,
                         control,
                         sharing.scratch.span(),
                         shared_level,
                         std::max<Index>(1, shared_level / kStagesPerSharedLevel)};
  BD_RETURN_IF_ERROR(sort_level<Index, std::uint8_t>(text.data(), n, sa + 1, 0, 256, false, context));
  return array;
}

template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>, const TaskControl*,
                                                                  unsigned, std::uint64_t) noexcept;
template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>, const TaskControl*,
                                                                  unsigned, std::uint64_t) noexcept;

}  // namespace bindelta
