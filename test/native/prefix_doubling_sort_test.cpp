#include "diff/reference/prefix_doubling_sort.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/suffix_arrays.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::fibonacci_word;
using support::naive_suffix_array;
using support::periodic;
using support::random_text;

// Runs `work` on a thread with a worker-sized stack.
void run_on_small_stack(const std::function<void()>& work, std::size_t stack_bytes = 512 * 1024) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  auto* call = const_cast<std::function<void()>*>(&work);
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  (*static_cast<std::function<void()>*>(argument))();
                  return nullptr;
                },
                call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

struct GeneratedCase {
  std::string name;
  std::function<Bytes()> make;
};

// One letter repeated `count` times, each copy followed by a distinct byte in
// decreasing order: the letter's bucket is one group of exactly `count`
// slots whose order is the reverse of its positions.
Bytes one_group_of(std::size_t count) {
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back('a');
    bytes.push_back(static_cast<std::uint8_t>('z' - i));
  }
  return bytes;
}

// Random blocks with long repeated copies, some changed in one byte.
Bytes repeated_blocks(std::size_t size, std::uint32_t seed) {
  const Bytes block = random_text(300, 256, seed);
  std::mt19937 generator(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes[bytes.size() - 1 - generator() % block.size()] ^= static_cast<std::uint8_t>(generator() & 1);
  }
  bytes.resize(size);
  return bytes;
}

void PrintTo(const GeneratedCase& c, std::ostream* out) { *out << c.name; }

class GeneratedSuffixArrays : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedSuffixArrays, MatchesANaiveSortOfTheSuffixes) {
  const Bytes old = GetParam().make();
  EXPECT_EQ(support::prefix_doubling_order(old), naive_suffix_array(old));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, GeneratedSuffixArrays,
    ::testing::Values(GeneratedCase{"group_of_15", [] { return one_group_of(15); }},
                      GeneratedCase{"group_of_16", [] { return one_group_of(16); }},
                      GeneratedCase{"group_of_17", [] { return one_group_of(17); }},
                      GeneratedCase{"random_full_alphabet", [] { return random_text(3000, 256, 1); }},
                      GeneratedCase{"random_two_letters", [] { return random_text(3000, 2, 2); }},
                      GeneratedCase{"random_four_letters", [] { return random_text(2500, 4, 3); }},
                      GeneratedCase{"random_zeros_and_ones_short", [] { return random_text(40, 2, 4); }},
                      GeneratedCase{"run_of_one_byte", [] { return Bytes(1500, 0x00); }},
                      GeneratedCase{"run_of_ff", [] { return Bytes(1000, 0xff); }},
                      GeneratedCase{"period_three", [] { return periodic("abc", 2000); }},
                      GeneratedCase{"period_with_zero", [] { return periodic(std::string_view("\0\0\1", 3), 1200); }},
                      GeneratedCase{"fibonacci_word", [] { return fibonacci_word(2000); }},
                      GeneratedCase{"repeated_blocks", [] { return repeated_blocks(4000, 5); }}),
    [](const auto& info) { return info.param.name; });

TEST(SuffixSort, ManyRandomTextsOverSmallAlphabetsMatchTheNaiveSort) {
  // Small alphabets give large groups that are split many times over, in
  // both orders of the parts.
  std::mt19937 generator(11);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 1 + generator() % 1500;
    const unsigned alphabet = 1 + generator() % 4;
    const Bytes old = random_text(size, alphabet, generator());
    ASSERT_EQ(support::prefix_doubling_order(old), naive_suffix_array(old))
        << "round " << round << ", " << size << " bytes over " << alphabet << " letters";
  }
}

// A group of `count` slots whose keys make the middle slot the largest at
// every split, so each split leaves all but one slot in the lower part.
// Suffix 2i sits in the group; its key is the group number of 2i + 1.
struct AdversarialGroup {
  std::vector<std::int64_t> suffixes;
  std::vector<std::int64_t> group_numbers;
  std::vector<std::int64_t> keys;  // by slot, before the split
};

AdversarialGroup adversarial_group(std::int64_t count) {
  std::vector<std::int64_t> labels(static_cast<std::size_t>(count));
  std::iota(labels.begin(), labels.end(), 0);
  std::vector<std::int64_t> rank_of_label(static_cast<std::size_t>(count), 0);
  std::int64_t next_rank = count - 1;
  for (std::int64_t length = count; length >= 16; --length) {
    const std::int64_t middle = length / 2;
    rank_of_label[labels[middle]] = next_rank--;
    std::swap(labels[middle], labels[length - 1]);
  }
  for (std::int64_t slot = 0; slot <= next_rank; ++slot) rank_of_label[labels[slot]] = slot;

  AdversarialGroup group;
  const auto positions = static_cast<std::size_t>(2 * count + 1);
  group.group_numbers.assign(positions, 0);
  for (std::int64_t slot = 0; slot < count; ++slot) {
    group.suffixes.push_back(2 * slot);
    group.group_numbers[2 * slot] = count - 1;
    // Keys lie beyond the group, as those of later groups would.
    group.group_numbers[2 * slot + 1] = count + rank_of_label[slot];
    group.keys.push_back(count + rank_of_label[slot]);
  }
  return group;
}

TEST(SplitGroup, SortsAGroupThatDefeatsTheMiddlePivotOnASmallStack) {
  constexpr std::int64_t kCount = 20000;
  AdversarialGroup group = adversarial_group(kCount);
  run_on_small_stack([&] { reference::split_group(group.suffixes, group.group_numbers, 0, kCount, 1); });
  // Every key is distinct: each slot ends as a finished group of one, and
  // each suffix's group number is the slot its key ranks it in.
  for (std::int64_t slot = 0; slot < kCount; ++slot) {
    ASSERT_EQ(group.suffixes[slot], -1) << slot;
    const std::int64_t key = group.group_numbers[2 * slot + 1];
    ASSERT_EQ(group.group_numbers[2 * slot], key - kCount) << slot;
  }
}

TEST(SplitGroup, BothPathsGatherEqualKeysIntoOneGroup) {
  // 15 slots take the selection path, 16 the three-way split. Keys with
  // ties, so that groups of several slots result.
  for (const std::int64_t count : {15, 16}) {
    std::vector<std::int64_t> suffixes;
    std::vector<std::int64_t> numbers(static_cast<std::size_t>(2 * count + 1), 0);
    const std::vector<std::int64_t> key_of_slot = [&] {
      std::vector<std::int64_t> keys;
      for (std::int64_t slot = 0; slot < count; ++slot) keys.push_back(count + (slot * 7) % 5);
      return keys;
    }();
    for (std::int64_t slot = 0; slot < count; ++slot) {
      suffixes.push_back(2 * slot);
      numbers[2 * slot] = count - 1;
      numbers[2 * slot + 1] = key_of_slot[slot];
    }
    reference::split_group(suffixes, numbers, 0, count, 1);
    std::vector<std::int64_t> sorted_keys = key_of_slot;
    std::sort(sorted_keys.begin(), sorted_keys.end());
    for (std::int64_t slot = 0; slot < count; ++slot) {
      // Each key's group ends at the last slot holding that key.
      const auto last =
          std::upper_bound(sorted_keys.begin(), sorted_keys.end(), key_of_slot[slot]) - sorted_keys.begin() - 1;
      EXPECT_EQ(numbers[2 * slot], last) << "count " << count << " slot " << slot;
    }
    for (std::int64_t slot = 1; slot < count; ++slot) {
      ASSERT_GE(suffixes[slot - 1], 0);
      EXPECT_LE(numbers[suffixes[slot - 1] + 1], numbers[suffixes[slot] + 1]) << slot;
    }
  }
}

struct LargeCase {
  std::string name;
  std::function<Bytes()> make;
};

void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }

class LargeInputs : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeInputs, SortWithoutOverflowingAWorkerStack) {
  const Bytes old = GetParam().make();
  std::vector<std::int64_t> order;
  run_on_small_stack([&] { order = support::prefix_doubling_order(old); });
  EXPECT_EQ(support::suffix_array_fault(old, order), "");
}

INSTANTIATE_TEST_SUITE_P(WorstCases, LargeInputs,
                         ::testing::Values(LargeCase{"run_of_one_byte", [] { return Bytes(4 << 20, 0x61); }},
                                           LargeCase{"period_two", [] { return periodic("ab", 3 << 20); }},
                                           LargeCase{"long_period", [] { return repeated_blocks(3 << 20, 7); }},
                                           LargeCase{"fibonacci_word", [] { return fibonacci_word(2 << 20); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace bindelta
