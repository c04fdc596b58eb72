#include "diff/suffix_array.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "diff/reference/prefix_doubling_sort.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The definition itself: every suffix, the empty one included, sorted with a
// plain lexicographic comparison (a proper prefix compares smaller).
std::vector<std::int64_t> naive_suffix_array(const Bytes& text) {
  std::vector<std::int64_t> order(text.size() + 1);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
  });
  return order;
}

// An independent linear check, for inputs too large or too repetitive for
// the naive sort: the slots hold a permutation of [0, n], slot 0 holds n,
// and each neighbouring pair is ordered by its first byte and then by the
// ranks of the suffixes one position on.
testing::AssertionResult is_suffix_array(const Bytes& text, const std::vector<std::int64_t>& sa) {
  const auto n = static_cast<std::int64_t>(text.size());
  if (static_cast<std::int64_t>(sa.size()) != n + 1) return testing::AssertionFailure() << "wrong length";
  std::vector<std::int64_t> rank(sa.size(), -1);
  for (std::int64_t r = 0; r <= n; ++r) {
    if (sa[r] < 0 || sa[r] > n || rank[sa[r]] != -1) return testing::AssertionFailure() << "not a permutation at " << r;
    rank[sa[r]] = r;
  }
  if (sa[0] != n) return testing::AssertionFailure() << "slot 0 is not the empty suffix";
  for (std::int64_t r = 1; r < n; ++r) {
    const std::int64_t a = sa[r];
    const std::int64_t b = sa[r + 1];
    const bool ordered = text[a] < text[b] || (text[a] == text[b] && rank[a + 1] < rank[b + 1]);
    if (!ordered) return testing::AssertionFailure() << "slots " << r << " and " << r + 1 << " out of order";
  }
  return testing::AssertionSuccess();
}

// The prefix-doubling sort the diff has always used: the induced sort must
// give exactly its array.
std::vector<std::int64_t> reference_suffix_array(const Bytes& text) {
  auto arrays = reference::sort_suffixes(text);
  EXPECT_TRUE(arrays.has_value());
  if (!arrays) return {};
  return std::vector<std::int64_t>(arrays->suffixes.data(), arrays->suffixes.data() + arrays->suffixes.size());
}

template <SuffixIndex Index>
std::vector<std::int64_t> fast_suffix_array(const Bytes& text, unsigned threads = 1,
                                            std::uint64_t min_shared_slots = kMinSharedSlots) {
  auto built = build_suffix_array<Index>(text, nullptr, threads, min_shared_slots);
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  return std::vector<std::int64_t>(built->data(), built->data() + built->size());
}

Bytes random_bytes(std::size_t size, unsigned alphabet, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<unsigned> pick(0, alphabet - 1);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>('a' + pick(generator));
  return bytes;
}

Bytes repeated(std::string_view unit, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return bytes;
}

// Fibonacci words are the classic worst case for the depth of the reduction.
Bytes fibonacci_word(std::size_t size) {
  std::string a = "a";
  std::string b = "ab";
  while (b.size() < size) a = std::exchange(b, b + a);
  return bytes_of(std::string_view(b).substr(0, size));
}

// Prose-like text: words drawn from a small vocabulary, with punctuation.
Bytes prose(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"the",    "patch", "of",     "a",    "file",  "is",      "made",
                                                "from",   "old",   "and",    "new",  "bytes", "suffix",  "array",
                                                "sorted", "in",    "linear", "time", "by",    "induced", "sorting"};
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string text;
  while (text.size() < size) {
    text += kWords[pick(generator)];
    text += (generator() % 11 == 0) ? ".\n" : " ";
  }
  return bytes_of(std::string_view(text).substr(0, size));
}

// Every second byte the smallest: almost half the positions start an LMS
// substring, and the names outgrow the spare slots of the reduced problem.
Bytes alternating_low(std::size_t size, std::uint32_t seed) {
  Bytes bytes = random_bytes(size, 20, seed);
  for (std::size_t i = 1; i < size; i += 2) bytes[i] = 'A';
  return bytes;
}

// The leading part of a real executable, when the machine has one.
Bytes file_prefix(const char* path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

struct TextCase {
  const char* name;
  std::function<Bytes()> make;
  std::vector<std::int64_t> expected = {};  // empty: the naive sort or the linear check decides
};

constexpr std::size_t kNaiveLimit = 1 << 16;

class FastSuffixSortTest : public testing::TestWithParam<TextCase> {};

TEST_P(FastSuffixSortTest, BothWidthsGiveTheSortedOrderOfThePrefixDoublingSort) {
  const TextCase& c = GetParam();
  const Bytes text = c.make();
  if (text.empty() && std::string_view(c.name) == "node_executable") GTEST_SKIP() << "no /usr/bin/node";
  const std::vector<std::int64_t> narrow = fast_suffix_array<std::int32_t>(text);
  const std::vector<std::int64_t> wide = fast_suffix_array<std::int64_t>(text);
  EXPECT_EQ(narrow, wide);
  // Shared by teams: every level of 64 slots or more, and at the default
  // threshold.
  EXPECT_EQ(fast_suffix_array<std::int32_t>(text, 4, 64), narrow);
  EXPECT_EQ(fast_suffix_array<std::int64_t>(text, 3, 64), narrow);
  EXPECT_EQ(fast_suffix_array<std::int32_t>(text, 8), narrow);
  EXPECT_EQ(narrow, reference_suffix_array(text));
  if (!c.expected.empty()) {
    EXPECT_EQ(narrow, c.expected);
  } else if (text.size() <= kNaiveLimit) {
    EXPECT_EQ(narrow, naive_suffix_array(text));
  } else {
    EXPECT_TRUE(is_suffix_array(text, narrow));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FastSuffixSortTest,
    testing::Values(
        TextCase{"empty", [] { return Bytes{}; }, {0}}, TextCase{"one_byte", [] { return Bytes{7}; }, {1, 0}},
        TextCase{"four_equal", [] { return bytes_of("aaaa"); }, {4, 3, 2, 1, 0}},
        TextCase{"banana", [] { return bytes_of("banana"); }, {6, 5, 3, 1, 0, 4, 2}},
        TextCase{"abracadabra", [] { return bytes_of("abracadabra"); }, {11, 10, 7, 0, 3, 5, 8, 1, 4, 6, 9, 2}},
        TextCase{"single_zero_last", [] { return Bytes{1, 0}; }, {2, 1, 0}},
        TextCase{"zeros_around_one", [] { return Bytes{0, 0, 1, 0}; }, {4, 3, 0, 1, 2}},
        TextCase{"descending", [] { return Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}; }},
        TextCase{"all_one_byte", [] { return Bytes(100'000, 0xff); }},
        TextCase{"all_one_byte_large", [] { return Bytes(1'500'000, 0); }},
        TextCase{"period_seven_large", [] { return repeated("abcabda", 1'000'000); }},
        TextCase{"all_zero", [] { return Bytes(5'000, 0); }},
        TextCase{"period_two", [] { return repeated("ab", 4001); }},
        TextCase{"period_seven", [] { return repeated("abcabda", 5000); }},
        TextCase{"fibonacci", [] { return fibonacci_word(200'000); }},
        TextCase{"random_full_range", [] { return random_bytes(60'000, 256 - 'a', 1); }},
        TextCase{"random_two_letters", [] { return random_bytes(60'000, 2, 2); }},
        TextCase{"random_large", [] { return random_bytes(3'000'000, 4, 3); }},
        TextCase{"alternating_low", [] { return alternating_low(50'001, 4); }},
        TextCase{"prose", [] { return prose(50'000, 5); }}, TextCase{"prose_large", [] { return prose(2'000'000, 6); }},
        TextCase{"all_byte_values",
                 [] {
                   Bytes bytes(256 * 40);
                   for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
                   return bytes;
                 }},
        TextCase{"node_executable", [] { return file_prefix("/usr/bin/node", 6 << 20); }}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Many small texts over tiny alphabets reach every shape of the reduction:
// deep recursion, all names distinct, bucket tables in the spare slots or
// not, no LMS position at all.
TEST(FastSuffixSort, MatchesTheNaiveSortOnManySmallTexts) {
  std::mt19937 generator(2024);
  for (int round = 0; round < 3000; ++round) {
    const auto size = static_cast<std::size_t>(generator() % 300);
    const unsigned alphabet = 1 + generator() % 4;
    const std::uint32_t seed = generator();
    const Bytes text = random_bytes(size, alphabet, seed);
    ASSERT_EQ(fast_suffix_array<std::int32_t>(text), naive_suffix_array(text))
        << "size " << size << " alphabet " << alphabet << " seed " << seed;
    ASSERT_EQ(fast_suffix_array<std::int64_t>(text), naive_suffix_array(text))
        << "size " << size << " alphabet " << alphabet << " seed " << seed;
    ASSERT_EQ(fast_suffix_array<std::int32_t>(text, 1 + round % 4, 4), naive_suffix_array(text))
        << "shared, size " << size << " alphabet " << alphabet << " seed " << seed;
  }
}

// A cancelled control stops the sort at its first checkpoint, on one thread
// and in a team, and a control that is never cancelled changes nothing.
TEST(FastSuffixSort, StopsWhenCancelled) {
  const Bytes text = prose(3'000'000, 7);
  TaskControl cancelled;
  cancelled.cancel();
  for (const unsigned threads : {1U, 4U}) {
    auto narrow = build_suffix_array32(text, &cancelled, threads);
    ASSERT_FALSE(narrow.has_value());
    EXPECT_EQ(narrow.error().kind, IoErrorKind::cancelled);
    auto wide = build_suffix_array64(text, &cancelled, threads);
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().kind, IoErrorKind::cancelled);
  }
  TaskControl running;
  EXPECT_EQ(fast_suffix_array<std::int32_t>(text), [&] {
    auto built = build_suffix_array32(text, &running, 4);
    return built ? std::vector<std::int64_t>(built->data(), built->data() + built->size())
                 : std::vector<std::int64_t>{};
  }());
}

// Cancelled from another thread while it runs, the sort fails with the
// control's error, whichever pass it is in.
TEST(FastSuffixSort, StopsWhenCancelledWhileRunning) {
  const Bytes text = prose(6'000'000, 8);
  for (const unsigned threads : {1U, 3U}) {
    for (const int delay_ms : {5, 40, 120}) {
      TaskControl control;
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        control.cancel();
      });
      auto built = build_suffix_array32(text, &control, threads);
      canceller.join();
      // A fast machine may finish first; a result is then a whole one.
      if (built) {
        EXPECT_TRUE(is_suffix_array(text, std::vector<std::int64_t>(built->data(), built->data() + built->size())));
      } else {
        EXPECT_EQ(built.error().kind, IoErrorKind::cancelled);
      }
    }
  }
}

TEST(FastSuffixSort, NarrowIndexRefusesTextsOf2GiB) {
  // 2 GiB of address space that cannot be read: the refusal must come from
  // the length alone.
  constexpr std::size_t kSize = std::size_t{1} << 31;
  void* reserved = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto built = build_suffix_array32({static_cast<const std::uint8_t*>(reserved), kSize});
  munmap(reserved, kSize);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, IoErrorKind::out_of_memory);
  EXPECT_EQ(built.error().text, texts::kOutOfMemory);
  EXPECT_TRUE(fits_32bit_indices((std::uint64_t{1} << 31) - 1));
}

}  // namespace
}  // namespace bindelta
