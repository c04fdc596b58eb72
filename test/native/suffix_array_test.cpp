#include "diff/suffix_array.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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

// The sort at `Index` width on a team of `threads`.
template <SuffixIndex Index>
Order team_order(std::span<const std::uint8_t> text, unsigned threads) {
  auto built = build_suffix_array<Index>(text, {.threads = threads});
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  return Order(built->data(), built->data() + built->size());
}

Order sais32_team(std::span<const std::uint8_t> text) { return team_order<std::int32_t>(text, 4); }
Order sais64_team(std::span<const std::uint8_t> text) { return team_order<std::int64_t>(text, 3); }

Bytes random_letters(std::size_t size, unsigned alphabet, std::uint32_t seed) {
  return support::random_text(size, alphabet, seed, 'a');
}

// Both sorts, libsais at both index widths and the prefix-doubling
// reference (tested further in prefix_doubling_sort_test.cpp), so that the
// known suffix arrays are held against each.
struct Sort {
  const char* name;
  Order (*sort)(std::span<const std::uint8_t>);
};

void PrintTo(const Sort& sort, std::ostream* out) { *out << sort.name; }

const Sort kSorts[] = {
    {"sais32", induced_order<std::int32_t>},
    {"sais64", induced_order<std::int64_t>},
    {"sais32_team", sais32_team},
    {"sais64_team", sais64_team},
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
  // Shared by teams.
  EXPECT_EQ(team_order<std::int32_t>(text, 4), narrow);
  EXPECT_EQ(team_order<std::int64_t>(text, 3), narrow);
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
// deep recursion, all names distinct, no LMS position at all.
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
    ASSERT_EQ(team_order<std::int32_t>(text, 1 + round % 4), expected)
        << "shared, size " << size << " alphabet " << alphabet << " seed " << seed;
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
  auto narrow = build_suffix_array32(text, {.threads = 4});
  auto wide = build_suffix_array64(text, {.threads = 8});
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(narrow.has_value());
  ASSERT_TRUE(wide.has_value());
  const Order expected = induced_order<std::int32_t>(text);
  EXPECT_EQ(support::widened(narrow->span()), expected);
  EXPECT_EQ(support::widened(wide->span()), expected);
  EXPECT_EQ(support::suffix_array_fault(text, expected), "");
}

// A control cancelled before the sort stops it at once, on one thread and
// in a team, and a control that is never cancelled changes nothing.
TEST(FastSuffixSort, StopsWhenCancelled) {
  const Bytes text = prose(3'000'000, 7);
  TaskControl cancelled;
  cancelled.cancel();
  for (const unsigned threads : {1U, 4U}) {
    auto narrow = build_suffix_array32(text, {.control = &cancelled, .threads = threads});
    ASSERT_FALSE(narrow.has_value());
    EXPECT_EQ(narrow.error().kind, IoErrorKind::cancelled);
    auto wide = build_suffix_array64(text, {.control = &cancelled, .threads = threads});
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().kind, IoErrorKind::cancelled);
  }
  TaskControl running;
  auto built = build_suffix_array32(text, {.control = &running, .threads = 4});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(Order(built->data(), built->data() + built->size()), induced_order<std::int32_t>(text));
}

// Cancelled from another thread while it runs, the sort fails with the
// control's error: at once when it holds the text, which it then lets go of
// when it ends on its own; at its end when the text is the caller's.
TEST(FastSuffixSort, StopsWhenCancelledWhileRunning) {
  for (const bool owned : {true, false}) {
    for (const unsigned threads : {1U, 3U}) {
      for (const int delay_ms : {5, 40}) {
        SCOPED_TRACE(testing::Message() << (owned ? "owned" : "borrowed") << ", " << threads
                                        << " threads, cancelled after " << delay_ms << " ms");
        auto text = std::make_shared<const Bytes>(prose(6'000'000, 8));
        const std::weak_ptr<const Bytes> watched = text;
        TaskControl control;
        std::thread canceller([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          control.cancel();
        });
        SuffixSortSettings settings{.control = &control, .threads = threads};
        if (owned) settings.text_owner = text;
        auto built = build_suffix_array32(*text, std::move(settings));
        canceller.join();
        // A fast machine may finish first; a result is then a whole one.
        if (built) {
          EXPECT_EQ(support::suffix_array_fault(*text, Order(built->data(), built->data() + built->size())), "");
        } else {
          EXPECT_EQ(built.error().kind, IoErrorKind::cancelled);
        }
        text.reset();
        for (int waited = 0; !watched.expired() && waited < 30'000; ++waited) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(watched.expired()) << "the sort left behind still holds the text";
      }
    }
  }
}

// Left unfinished, as when its caller fails meanwhile, a sort that holds
// its text ends on its own and then lets it go, and one that reads its
// caller's bytes is waited for: those bytes are unmapped right after it,
// which a sort still reading them would not survive.
TEST(SuffixSort, LeftUnfinishedEndsOnItsOwnOrIsWaitedFor) {
  const Bytes words = prose(6'000'000, 9);
  {
    auto text = std::make_shared<const Bytes>(words);
    const std::weak_ptr<const Bytes> watched = text;
    TaskControl control;
    {
      auto sort = SuffixSort<std::int32_t>::start(*text, {.control = &control, .threads = 3, .text_owner = text});
      ASSERT_TRUE(sort.has_value());
    }
    text.reset();
    for (int waited = 0; !watched.expired() && waited < 30'000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watched.expired()) << "the sort left behind still holds the text";
  }
  void* mapped = mmap(nullptr, words.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, words.data(), words.size());
  {
    auto sort = SuffixSort<std::int32_t>::start({static_cast<const std::uint8_t*>(mapped), words.size()},
                                                {.threads = 3, .caller_works_meanwhile = true});
    ASSERT_TRUE(sort.has_value());
  }
  EXPECT_EQ(munmap(mapped, words.size()), 0);
}

TEST(FastSuffixSort, NarrowIndexRefusesTextsOf2GiB) {
  // 2 GiB of address space that cannot be read: the refusal must come from
  // the length alone.
  constexpr std::size_t kSize = (std::size_t{1} << 31) - 1;
  void* reserved = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto built = build_suffix_array32({static_cast<const std::uint8_t*>(reserved), kSize});
  munmap(reserved, kSize);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, IoErrorKind::out_of_memory);
  EXPECT_EQ(built.error().text, texts::kOutOfMemory);
  EXPECT_TRUE(fits_32bit_indices((std::uint64_t{1} << 31) - 2));
}

}  // namespace
}  // namespace bindelta
