#include "diff/suffix_array.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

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
template <class Index, class Char>
void induce_l_types(const Char* s, Index n, Index* sa, Index* heads) {
  auto place = [&](Index j) {
    const Char c = s[j];
    const Char before = s[j - (j > 0)];
    sa[heads[c]++] = before < c ? ~j : j;
  };
  place(n - 1);
  for (Index i = 0; i < n; ++i) {
    if (i < n - kAhead) prefetch(s, std::int64_t{sa[i + kAhead]} - 2);
    const Index v = sa[i];
    if (v > 0) place(v - 1);
  }
}

// Right-to-left pass: negative slots (suffixes preceded by an S-type)
// induce the suffix preceding them at the end of its bucket; an S-type
// preceded by an S-type is placed complemented, an LMS suffix as it is. With `restore` each negative slot gets its
// position back once used, and the array ends up as the suffix array. Without it the positive slots in the S-type part
// of each bucket are exactly the LMS suffixes, in sorted order.
template <bool restore, class Index, class Char>
void induce_s_types(const Char* s, Index n, Index* sa, Index* ends) {
  for (Index i = n - 1; i >= 0; --i) {
    if (i >= kAhead) prefetch(s, std::int64_t{~sa[i - kAhead]} - 2);
    const Index x = sa[i];
    if (x >= 0) continue;
    const Index v = ~x;
    if constexpr (restore) sa[i] = v;
    const Index j = v - 1;
    const Char c = s[j];
    const Char before = s[j - (j > 0)];
    sa[--ends[c]] = ((j > 0) & (before <= c)) ? ~j : j;
  }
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

// Sorts the LMS substrings by one round of induction from the LMS positions
// in text order, packs the sorted LMS positions into sa[0, lms_count), and
// names each LMS substring by its rank among the distinct ones. The names,
// in text order of their positions, go to reduced[0, lms_count). Returns the
// number of distinct names.
template <class Index, class Char>
Index name_lms_substrings(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count, Index* reduced) {
  std::fill(sa, sa + n, Index{0});
  compute_bounds(b, true);
  for_each_lms_from_right(s, n, [&](Index p) { sa[--b.bounds[s[p]]] = p; });
  compute_bounds(b, false);
  induce_l_types(s, n, sa, b.bounds);
  compute_bounds(b, true);
  induce_s_types<false>(s, n, sa, b.bounds);
  pack_sorted_lms(sa, b);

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
  Index names = 0;
  Index previous = 0;
  Index previous_length = 0;
  for (Index i = 0; i < lms_count; ++i) {
    if (i < lms_count - kAhead) {
      const Index ahead = sa[i + kAhead];
      prefetch(s, ahead);
      prefetch(slots, ahead >> 1);
    }
    const Index p = sa[i];
    const Index length = slots[p >> 1];
    // The last LMS substring reaches the sentinel and equals no other.
    const bool same = names > 0 && length == previous_length && length <= n - p && length <= n - previous &&
                      same_substring(s, p, previous, length);
    names += !same;
    previous = p;
    previous_length = length;
    slots[p >> 1] = names;
    // The first suffix of each name marks the start of its bucket in the
    // reduced problem (see counts_from_marks).
    sa[i] = same ? p : ~p;
  }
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
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols, bool marked);

// Orders the LMS suffixes: from the names when they are all distinct,
// otherwise by sorting the reduced text of names, a problem of the same
// kind in the array's own space: its suffix array in sa[0, lms_count), its
// text at the top of the free slots. Leaves the LMS positions in suffix
// order in sa[0, lms_count).
template <class Index, class Char>
IoStatus sort_lms_suffixes(const Char* s, Index n, Index* sa, Index free_space, Buckets<Index>& b, Index lms_count) {
  Index* reduced = sa + n + free_space - lms_count;
  const Index names = name_lms_substrings(s, n, sa, b, lms_count, reduced);
  if (names < lms_count) {
    const Index child_free = static_cast<Index>(reduced - sa) - lms_count;
    BD_RETURN_IF_ERROR(sort_level<Index, Index>(reduced, lms_count, sa, child_free, names, true));
  } else {
    for (Index i = 0; i < lms_count; ++i) sa[reduced[i]] = i;
  }
  Index k = lms_count;
  for_each_lms_from_right(s, n, [&](Index p) { reduced[--k] = p; });
  for (Index i = 0; i < lms_count; ++i) {
    if (i < lms_count - kAhead) prefetch(reduced, sa[i + kAhead]);
    sa[i] = reduced[sa[i]];
  }
  return {};
}

// Puts the sorted LMS suffixes at the ends of their buckets and induces the
// whole array from them.
template <class Index, class Char>
void induce_from_lms(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count) {
  std::fill(sa + lms_count, sa + n, Index{0});
  compute_bounds(b, true);
  for (Index i = lms_count - 1; i >= 0; --i) {
    if (i >= kAhead) prefetch(s, sa[i - kAhead]);
    const Index p = sa[i];
    sa[i] = 0;
    sa[--b.bounds[s[p]]] = p;
  }
  compute_bounds(b, false);
  induce_l_types(s, n, sa, b.bounds);
  compute_bounds(b, true);
  induce_s_types<true>(s, n, sa, b.bounds);
}

template <class Index, class Char>
Index count_lms(const Char* s, Index n) {
  Index count = 0;
  for_each_lms_from_right(s, n, [&](Index) { ++count; });
  return count;
}

// Places the bucket tables of one level: at the top of the free slots when
// they fit (which then shrink by as much), otherwise in `owned`. `marked`:
// the buckets are marked in sa[0, n), as for a reduced text.
template <class Index, class Char>
IoStatus place_buckets(const Char* s, Index n, Index* sa, Index& free_space, bool marked, Buckets<Index>& b,
                       HeapArray<Index>& owned) {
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
      count_symbols(s, n, b.counts, symbols);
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
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols, bool marked) {
  if (n == 0) return {};
  HeapArray<Index> owned;
  Buckets<Index> b;
  b.symbols = symbols;
  b.slots = n;
  BD_RETURN_IF_ERROR(place_buckets(s, n, sa, free_space, marked, b, owned));

  const Index lms_count = count_lms(s, n);
  if (lms_count > 0) {
    BD_RETURN_IF_ERROR(sort_lms_suffixes(s, n, sa, free_space, b, lms_count));
  }
  induce_from_lms(s, n, sa, b, lms_count);
  return {};
}

// The passes touch the whole array in random order; with 4 KiB pages
// nearly every such access also misses the address translation cache.
// Asking for huge pages before the first touch avoids that. Only advice:
// a refusal changes nothing.
void prefer_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

template <SuffixIndex Index>
IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text) noexcept {
  if constexpr (sizeof(Index) == 4) {
    if (!fits_32bit_indices(text.size())) return std::unexpected(out_of_memory_error());
  }
  const auto n = static_cast<Index>(text.size());
  auto array = HeapArray<Index>::zeroed(text.size() + 1);
  if (!array) return array;
  Index* sa = array->data();
  prefer_huge_pages(sa, array->size() * sizeof(Index));
  sa[0] = n;
  if (auto sorted = sort_level<Index, std::uint8_t>(text.data(), n, sa + 1, 0, 256, false); !sorted) {
    return std::unexpected(std::move(sorted.error()));
  }
  return array;
}

template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>) noexcept;
template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>) noexcept;

}  // namespace bindelta
