#include "diff/fast_suffix_sort.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Bucket tables of one level: `counts` holds the number of suffixes per
// symbol, or is null when the tables live in too little space for both, in
// which case the counts are taken again from the text each time.
template <class Index>
struct Buckets {
  Index* counts = nullptr;
  Index* bounds = nullptr;
  Index symbols = 0;
};

template <class Index, class Char>
void count_symbols(const Char* s, Index n, Index* counts, Index symbols) {
  std::fill(counts, counts + symbols, Index{0});
  for (Index i = 0; i < n; ++i) ++counts[s[i]];
}

// bounds[c] = first slot of bucket c (heads), or one past its last (ends).
template <class Index, class Char>
void compute_bounds(const Char* s, Index n, Buckets<Index>& b, bool ends) {
  const Index* counts = b.counts;
  if (counts == nullptr) {
    count_symbols(s, n, b.bounds, b.symbols);
    counts = b.bounds;
  }
  Index sum = 0;
  for (Index c = 0; c < b.symbols; ++c) {
    const Index count = counts[c];
    sum += count;
    b.bounds[c] = ends ? sum : sum - count;
  }
}

// Calls visit(p) for every LMS position p, from the right end to the left.
template <class Index, class Char, class Visit>
void for_each_lms_from_right(const Char* s, Index n, Visit visit) {
  if (n < 2) return;
  bool next_is_s = false;
  Char next = s[n - 1];
  for (Index i = n - 2; i >= 0; --i) {
    const Char c = s[i];
    const bool is_s = c < next || (c == next && next_is_s);
    if (!is_s && next_is_s) visit(i + 1);
    next_is_s = is_s;
    next = c;
  }
}

// How far ahead the passes prefetch: the text under the slot kFar on, and
// for the reduced texts, whose bucket tables are too large for the cache,
// the bucket counter of the slot kNear on (by then its text is at hand).
// Slots ahead may still change before they are reached; a stale prefetch
// only costs a useless load.
constexpr int kNearest = 16;
constexpr int kNear = 32;
constexpr int kFar = 64;

template <class Index, class Char>
inline void prefetch_ahead(const Char* s, const Index* sa, const Index* bounds, Index far, Index near,
                           Index nearest) {
  // A stale slot may point outside the text: prefetching never faults, and
  // the address is formed as an integer.
  const auto text = reinterpret_cast<std::uintptr_t>(s);
  __builtin_prefetch(reinterpret_cast<const void*>(text + static_cast<std::uintptr_t>(sa[far] - 1) * sizeof(Char)));
  if constexpr (sizeof(Char) > 1) {
    const Index v = sa[near];
    if (v > 0) __builtin_prefetch(bounds + s[v - 1]);
    const Index w = sa[nearest];
    if (w > 0) __builtin_prefetch(sa + bounds[s[w - 1]], 1);
  }
}

// Left-to-right pass: every L-type suffix is placed at the head of its
// bucket, induced by the suffix one position on, which is already in place.
// The sentinel comes first and induces n - 1.
template <class Index, class Char>
void induce_l_types(const Char* s, Index n, Index* sa, Index* heads) {
  sa[heads[s[n - 1]]++] = n - 1;
  for (Index i = 0; i < n; ++i) {
    if (i + kFar < n) prefetch_ahead(s, sa, heads, i + kFar, i + kNear, i + kNearest);
    const Index v = sa[i];
    if (v <= 0) continue;
    const Char c = s[v - 1];
    if (c >= s[v]) sa[heads[c]++] = v - 1;
  }
}

// Right-to-left pass: every S-type suffix is placed at the end of its
// bucket. Suffix v at slot i is S-type exactly when i already lies in the
// filled end part of its bucket, so no type table is needed. With
// `mark_lms`, an LMS suffix is stored complemented (negative): it induces
// nothing here, as its predecessor is L-type, and the negative value lets
// the caller pick out the LMS suffixes without reading the text again.
template <bool mark_lms, class Index, class Char>
void induce_s_types(const Char* s, Index n, Index* sa, Index* ends) {
  for (Index i = n - 1; i >= 0; --i) {
    if (i >= kFar) prefetch_ahead(s, sa, ends, i - kFar, i - kNear, i - kNearest);
    const Index v = sa[i];
    if (v <= 0) continue;
    const Char c = s[v - 1];
    const Char d = s[v];
    if (c < d || (c == d && i >= ends[c])) {
      const Index j = v - 1;
      if constexpr (mark_lms) {
        sa[--ends[c]] = (j > 0 && s[j - 1] > c) ? ~j : j;
      } else {
        sa[--ends[c]] = j;
      }
    }
  }
}

template <class Char, class Index>
bool same_substring(const Char* s, Index a, Index b, Index length) {
  if constexpr (sizeof(Char) == 1) {
    return std::memcmp(s + a, s + b, static_cast<std::size_t>(length)) == 0;
  } else {
    return std::equal(s + a, s + a + length, s + b);
  }
}

// Sorts the LMS substrings by one round of induction from the LMS positions
// in text order, packs the sorted LMS positions into sa[0, lms_count), and
// names each LMS substring by its rank among the distinct ones. The names,
// in text order of their positions, go to reduced[0, lms_count). Returns the
// number of distinct names.
template <class Index, class Char>
Index name_lms_substrings(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count,
                          Index* reduced) {
  std::fill(sa, sa + n, Index{0});
  compute_bounds(s, n, b, true);
  for_each_lms_from_right(s, n, [&](Index p) { sa[--b.bounds[s[p]]] = p; });
  compute_bounds(s, n, b, false);
  induce_l_types(s, n, sa, b.bounds);
  compute_bounds(s, n, b, true);
  induce_s_types<true>(s, n, sa, b.bounds);

  Index packed = 0;
  for (Index i = 0; i < n; ++i) {
    const Index p = sa[i];
    if (p < 0) sa[packed++] = ~p;
  }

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
    if (i + kNear < lms_count) {
      const Index ahead = sa[i + kNear];
      __builtin_prefetch(s + ahead);
      __builtin_prefetch(slots + (ahead >> 1), 1);
    }
    const Index p = sa[i];
    const Index length = slots[p >> 1];
    // The last LMS substring reaches the sentinel and equals no other.
    const bool same = names > 0 && length == previous_length && p + length <= n &&
                      previous + length <= n && same_substring(s, p, previous, length);
    if (!same) ++names;
    previous = p;
    previous_length = length;
    slots[p >> 1] = names;
  }
  Index k = lms_count;
  for (Index j = (n - 1) >> 1; j >= 0 && k > 0; --j) {
    if (slots[j] != 0) reduced[--k] = slots[j] - 1;
  }
  return names;
}

template <class Index, class Char>
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols);

// Orders the LMS suffixes: from the names when they are all distinct,
// otherwise by sorting the reduced text of names. Leaves the LMS positions
// in suffix order in sa[0, lms_count).
template <class Index, class Char>
IoStatus sort_lms_suffixes(const Char* s, Index n, Index* sa, Index free_space, Buckets<Index>& b,
                           Index lms_count) {
  Index* reduced = sa + n + free_space - lms_count;
  const Index names = name_lms_substrings(s, n, sa, b, lms_count, reduced);
  if (names < lms_count) {
    const Index child_free = static_cast<Index>(reduced - sa) - lms_count;
    if (auto sorted = sort_level<Index, Index>(reduced, lms_count, sa, child_free, names); !sorted) {
      return sorted;
    }
  } else {
    for (Index i = 0; i < lms_count; ++i) sa[reduced[i]] = i;
  }
  Index k = lms_count;
  for_each_lms_from_right(s, n, [&](Index p) { reduced[--k] = p; });
  for (Index i = 0; i < lms_count; ++i) sa[i] = reduced[sa[i]];
  return {};
}

// Puts the sorted LMS suffixes at the ends of their buckets and induces the
// whole array from them.
template <class Index, class Char>
void induce_from_lms(const Char* s, Index n, Index* sa, Buckets<Index>& b, Index lms_count) {
  std::fill(sa + lms_count, sa + n, Index{0});
  compute_bounds(s, n, b, true);
  for (Index i = lms_count - 1; i >= 0; --i) {
    const Index p = sa[i];
    sa[i] = 0;
    sa[--b.bounds[s[p]]] = p;
  }
  compute_bounds(s, n, b, false);
  induce_l_types(s, n, sa, b.bounds);
  compute_bounds(s, n, b, true);
  induce_s_types<false>(s, n, sa, b.bounds);
}

template <class Index, class Char>
Index count_lms(const Char* s, Index n) {
  Index count = 0;
  for_each_lms_from_right(s, n, [&](Index) { ++count; });
  return count;
}

// One level: s[0, n) over symbols [0, symbols), result in sa[0, n); the
// slots sa[n, n + free_space) are scratch space. Bucket tables take the top
// of the scratch space when they fit, and are allocated otherwise.
template <class Index, class Char>
IoStatus sort_level(const Char* s, Index n, Index* sa, Index free_space, Index symbols) {
  if (n == 0) return {};
  HeapArray<Index> owned;
  Buckets<Index> b;
  b.symbols = symbols;
  if (free_space >= 2 * symbols) {
    free_space -= 2 * symbols;
    b.counts = sa + n + free_space;
    b.bounds = b.counts + symbols;
  } else if (free_space >= symbols) {
    free_space -= symbols;
    b.bounds = sa + n + free_space;
  } else {
    // A small table costs nothing next to the array, so it keeps the counts
    // too; a large one (a reduced text with many names) takes the recounts.
    const bool with_counts = symbols <= kSmallAlphabet;
    auto table = HeapArray<Index>::zeroed(static_cast<std::size_t>(with_counts ? 2 * symbols : symbols));
    if (!table) return std::unexpected(std::move(table.error()));
    owned = std::move(*table);
    b.bounds = owned.data();
    if (with_counts) b.counts = owned.data() + symbols;
  }
  if (b.counts != nullptr) count_symbols(s, n, b.counts, symbols);

  const Index lms_count = count_lms(s, n);
  if (lms_count > 0) {
    if (auto sorted = sort_lms_suffixes(s, n, sa, free_space, b, lms_count); !sorted) return sorted;
  }
  induce_from_lms(s, n, sa, b, lms_count);
  return {};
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
  sa[0] = n;
  if (auto sorted = sort_level<Index, std::uint8_t>(text.data(), n, sa + 1, 0, 256); !sorted) {
    return std::unexpected(std::move(sorted.error()));
  }
  return array;
}

template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>) noexcept;
template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>) noexcept;

}  // namespace bindelta
