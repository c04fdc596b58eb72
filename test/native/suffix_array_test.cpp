#include "diff/suffix_array.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "control/task_control.h"
#include "support/bytes.h"
#include "support/suffix_arrays.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::fibonacci_word;
using support::induced_order;
using support::naive_suffix_array;
using support::Order;
using support::periodic;

// The induced sort shared by a team of `threads`, every level of at least
// `min_shared_slots` slots shared; at 64 bits, the reduced texts of at most
// `narrow_limit` names sorted at 32 bits.
template <SuffixIndex Index>
Order team_order(std::span<const std::uint8_t> text, unsigned threads, std::uint64_t min_shared_slots = kMinSharedSlots,
                 std::uint64_t narrow_limit = kNarrowAll) {
  auto built = build_suffix_array<Index>(text, nullptr, threads, min_shared_slots, nullptr, narrow_limit);
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  return Order(built->data(), built->data() + built->size());
}

Order induced32_team(std::span<const std::uint8_t> text) { return team_order<std::int32_t>(text, 4, 4); }

// The 64-bit sort with every reduced text sorted at 64 bits too.
Order induced64_wide(std::span<const std::uint8_t> text) {
  return team_order<std::int64_t>(text, 1, kMinSharedSlots, 0);
}

Bytes random_letters(std::size_t size, unsigned alphabet, std::uint32_t seed) {
  return support::random_text(size, alphabet, seed, 'a');
}

// Both sorts, the induced sort at both index widths and the prefix-doubling
// reference (tested further in prefix_doubling_sort_test.cpp), so that the
// known suffix arrays are held against each.
struct Sort {
  const char* name;
  Order (*sort)(std::span<const std::uint8_t>);
};

void PrintTo(const Sort& sort, std::ostream* out) { *out << sort.name; }

const Sort kSorts[] = {
    {"induced32", induced_order<std::int32_t>},
    {"induced64", induced_order<std::int64_t>},
    {"induced64_wide", induced64_wide},
    {"induced32_team", induced32_team},
    {"prefix_doubling", support::prefix_doubling_order},
};

struct KnownCase {
  const char* name;
  Bytes text;
  Order suffixes;
};

void PrintTo(const KnownCase& known, std::ostream* out) { *out << known.name; }

const KnownCase kKnownSuffixArrays[] = {
    {"empty", {}, {0}},
    {"one_byte", {0x42}, {1, 0}},
    {"four_equal", bytes_of("aaaa"), {4, 3, 2, 1, 0}},
    {"banana", bytes_of("banana"), {6, 5, 3, 1, 0, 4, 2}},
    {"abracadabra", bytes_of("abracadabra"), {11, 10, 7, 0, 3, 5, 8, 1, 4, 6, 9, 2}},
    // A zero byte that occurs once is left unfinished by the bucketing.
    {"lone_zero", {0x01, 0x00}, {2, 1, 0}},
    {"zeros_around_one", {0x00, 0x00, 0x01, 0x00}, {4, 3, 0, 1, 2}},
};

class KnownSuffixArrays : public testing::TestWithParam<std::tuple<KnownCase, Sort>> {};

TEST_P(KnownSuffixArrays, SortToTheExpectedOrder) {
  const auto& [known, sort] = GetParam();
  EXPECT_EQ(sort.sort(known.text), known.suffixes);
}

INSTANTIATE_TEST_SUITE_P(Words, KnownSuffixArrays,
                         testing::Combine(testing::ValuesIn(kKnownSuffixArrays), testing::ValuesIn(kSorts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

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
  Bytes bytes = random_letters(size, 20, seed);
  for (std::size_t i = 1; i < size; i += 2) bytes[i] = 'A';
  return bytes;
}

struct TextCase {
  const char* name;
  std::function<Bytes()> make;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t kNaiveLimit = 1 << 16;

class FastSuffixSortTest : public testing::TestWithParam<TextCase> {};

TEST_P(FastSuffixSortTest, BothWidthsGiveTheSortedOrderOfThePrefixDoublingSort) {
  const TextCase& c = GetParam();
  const Bytes text = c.make();
  if (text.empty() && std::string_view(c.name) == "node_executable") GTEST_SKIP() << "no /usr/bin/node";
  const Order narrow = induced_order<std::int32_t>(text);
  EXPECT_EQ(narrow, induced_order<std::int64_t>(text));
  EXPECT_EQ(narrow, support::prefix_doubling_order(text));
  // At 64 bits with the reduced texts at 64 bits too, and with the first
  // one at 64 and the deeper ones at 32.
  EXPECT_EQ(induced64_wide(text), narrow);
  EXPECT_EQ(team_order<std::int64_t>(text, 1, kMinSharedSlots, text.size() / 6), narrow);
  // Shared by teams: every level of 64 slots or more, and at the default
  // threshold.
  EXPECT_EQ(team_order<std::int32_t>(text, 4, 64), narrow);
  EXPECT_EQ(team_order<std::int64_t>(text, 3, 64), narrow);
  EXPECT_EQ(team_order<std::int64_t>(text, 3, 64, 0), narrow);
  EXPECT_EQ(team_order<std::int32_t>(text, 8), narrow);
  if (text.size() <= kNaiveLimit) {
    EXPECT_EQ(narrow, naive_suffix_array(text));
  } else {
    EXPECT_EQ(support::suffix_array_fault(text, narrow), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FastSuffixSortTest,
    testing::Values(TextCase{"descending", [] { return Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}; }},
                    TextCase{"all_one_byte", [] { return Bytes(100'000, 0xff); }},
                    TextCase{"all_one_byte_large", [] { return Bytes(1'500'000, 0); }},
                    TextCase{"period_seven_large", [] { return periodic("abcabda", 1'000'000); }},
                    TextCase{"all_zero", [] { return Bytes(5'000, 0); }},
                    TextCase{"period_two", [] { return periodic("ab", 4001); }},
                    TextCase{"period_seven", [] { return periodic("abcabda", 5000); }},
                    TextCase{"fibonacci", [] { return fibonacci_word(200'000); }},
                    TextCase{"random_full_range", [] { return random_letters(60'000, 256 - 'a', 1); }},
                    TextCase{"random_two_letters", [] { return random_letters(60'000, 2, 2); }},
                    TextCase{"random_large", [] { return random_letters(3'000'000, 4, 3); }},
                    TextCase{"alternating_low", [] { return alternating_low(50'001, 4); }},
                    TextCase{"prose", [] { return prose(50'000, 5); }},
                    TextCase{"prose_large", [] { return prose(2'000'000, 6); }},
                    TextCase{"all_byte_values",
                             [] {
                               Bytes bytes(256 * 40);
                               for (std::size_t i = 0; i < bytes.size(); ++i)
                                 bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
                               return bytes;
                             }},
                    TextCase{"node_executable", [] { return support::file_prefix("/usr/bin/node", 6 << 20); }}),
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
    const Bytes text = random_letters(size, alphabet, seed);
    const Order expected = naive_suffix_array(text);
    ASSERT_EQ(induced_order<std::int32_t>(text), expected)
        << "size " << size << " alphabet " << alphabet << " seed " << seed;
    ASSERT_EQ(induced_order<std::int64_t>(text), expected)
        << "size " << size << " alphabet " << alphabet << " seed " << seed;
    ASSERT_EQ(induced64_wide(text), expected) << "size " << size << " alphabet " << alphabet << " seed " << seed;
    ASSERT_EQ(team_order<std::int32_t>(text, 1 + round % 4, 4), expected)
        << "shared, size " << size << " alphabet " << alphabet << " seed " << seed;
  }
}

// Gatherers that stall on some of their slices, as descheduled ones do,
// leave member 0 to place those slices from the text: before any gatherer
// came, or after giving up on a late one, for one block or, with long
// stalls, for several in the same place of the ring. The array stays the
// reference array at both widths, with small blocks (a shared level of 64
// slots makes blocks of 16) and full-size ones. The gatherers read ahead in
// the passes over the reduced texts, so the full-size blocks need a text
// whose first reduced text is shared: one with an LMS position at almost
// every second byte. At 64 bits the reduced texts stay at 64 bits, so that
// the passes over them are shared at that width too.
TEST(FastSuffixSort, TeamWithLateGatherersPlacesTheirSlicesItself) {
  struct Lateness {
    unsigned threads;
    unsigned every;
    int stall_us;
    std::uint64_t min_shared_slots;
  };
  const Lateness kSmallBlocks[] = {{4, 1, 20, 64}, {3, 3, 300, 64}, {8, 5, 2000, 64}};
  const Lateness kFullBlocks[] = {{2, 2, 500, kMinSharedSlots}, {8, 4, 3000, kMinSharedSlots}};
  const std::tuple<Bytes, std::span<const Lateness>> cases[] = {
      {prose(400'000, 9), kSmallBlocks},
      {random_letters(300'000, 3, 10), kSmallBlocks},
      {alternating_low(300'001, 11), kSmallBlocks},
      {alternating_low(600'001, 13), kFullBlocks},
  };
  for (const auto& [text, lateness] : cases) {
    const Order expected = support::prefix_doubling_order(text);
    for (const Lateness& l : lateness) {
      SCOPED_TRACE(testing::Message() << "size " << text.size() << ", " << l.threads << " threads, every " << l.every
                                      << ", " << l.stall_us << " us, shared from " << l.min_shared_slots);
      LateGatherers late{l.every, std::chrono::microseconds(l.stall_us)};
      auto narrow = build_suffix_array<std::int32_t>(text, nullptr, l.threads, l.min_shared_slots, &late);
      ASSERT_TRUE(narrow.has_value());
      EXPECT_EQ(support::widened(narrow->span()), expected);
      auto wide = build_suffix_array<std::int64_t>(text, nullptr, l.threads, l.min_shared_slots, &late, 0);
      ASSERT_TRUE(wide.has_value());
      EXPECT_EQ(support::widened(wide->span()), expected);
      EXPECT_GT(late.placed_alone.load(), 0U);
    }
  }
}

// A team of more members than the processors it may run on: members lose
// their processor at any point of a pass, and the array is the same.
TEST(FastSuffixSort, TeamLargerThanItsProcessorsGivesTheSameArray) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The team's threads start pinned, as the thread that starts them is.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const Bytes text = prose(1'500'000, 12);
  auto narrow = build_suffix_array<std::int32_t>(text, nullptr, 4, 1 << 14);
  auto wide = build_suffix_array<std::int64_t>(text, nullptr, 8);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(narrow.has_value());
  ASSERT_TRUE(wide.has_value());
  const Order expected = induced_order<std::int32_t>(text);
  EXPECT_EQ(support::widened(narrow->span()), expected);
  EXPECT_EQ(support::widened(wide->span()), expected);
  EXPECT_EQ(support::suffix_array_fault(text, expected), "");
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
  auto built = build_suffix_array32(text, &running, 4);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(Order(built->data(), built->data() + built->size()), induced_order<std::int32_t>(text));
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
        EXPECT_EQ(support::suffix_array_fault(text, Order(built->data(), built->data() + built->size())), "");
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
