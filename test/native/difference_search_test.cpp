#include "diff/difference_search.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diff/lookahead_search.h"
#include "diff/match_finder.h"
#include "diff/reference/plain_search.h"
#include "diff/scan_walker.h"
#include "diff/suffix_array.h"
#include "format/control_block.h"
#include "patch/apply_patch.h"
#include "support/checks.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

class CollectingSink final : public ByteSink {
 public:
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    ++writes;
    return {};
  }
  Bytes stream;
  std::size_t writes = 0;
};

// Accepts `budget` writes, then fails every one.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  IoStatus write_all(std::span<const std::uint8_t>) noexcept override {
    ++writes;
    if (writes > budget_) return std::unexpected(other_error("sink refused"));
    return {};
  }
  std::size_t writes = 0;

 private:
  std::size_t budget_;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

// About one byte in `every` replaced by a random value.
Bytes scatter_edits(Bytes bytes, std::size_t every, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t at = 0; every != 0 && at < bytes.size(); at += 1 + rng() % (2 * every)) {
    bytes[at] = static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

Bytes repeated(const Bytes& block, std::size_t count) {
  Bytes bytes;
  while (bytes.size() < count) bytes.insert(bytes.end(), block.begin(), block.end());
  bytes.resize(count);
  return bytes;
}

// Blocks of `old` moved about, some dropped, some new ones inserted.
Bytes shuffled_blocks(const Bytes& old, std::size_t block, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> order;
  for (std::size_t at = 0; at < old.size(); at += block) order.push_back(at);
  std::shuffle(order.begin(), order.end(), rng);
  Bytes bytes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 7 == 3) continue;
    if (i % 5 == 1) {
      const Bytes fresh = random_bytes(block / 2, seed + static_cast<std::uint32_t>(i));
      bytes.insert(bytes.end(), fresh.begin(), fresh.end());
    }
    const auto from = old.begin() + static_cast<std::ptrdiff_t>(order[i]);
    bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(std::min(block, old.size() - order[i])));
  }
  return bytes;
}

Bytes text_lines(std::size_t lines, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"match", "suffix", "array", "window", "search", "patch",
                                                "entry", "the",    "of",    "old",    "new",    "bytes"};
  std::mt19937 rng(seed);
  std::string text;
  for (std::size_t line = 0; line < lines; ++line) {
    for (int word = 0; word < 8; ++word) {
      text += kWords[rng() % std::size(kWords)];
      text += ' ';
    }
    text += '\n';
  }
  return bytes_of(text);
}

Bytes file_prefix(const char* path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  Bytes bytes;
  if (!file) return bytes;
  bytes.resize(limit);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

struct Pair {
  std::string name;
  Bytes old;
  Bytes new_bytes;
};

std::vector<Pair> pairs() {
  const Bytes random = random_bytes(200'000, 1);
  const Bytes runs = scatter_edits(Bytes(60'000, 'a'), 3'000, 2);
  const Bytes period3 = scatter_edits(repeated(bytes_of("xyz"), 60'000), 2'000, 3);
  const Bytes period7 = scatter_edits(repeated(random_bytes(7, 4), 60'000), 2'000, 5);
  const Bytes text = text_lines(3'000, 6);
  return {
      {"both_empty", {}, {}},
      {"old_empty", {}, bytes_of("not empty")},
      {"new_empty", bytes_of("not empty"), {}},
      {"one_byte", bytes_of("a"), bytes_of("a")},
      {"one_byte_each_different", bytes_of("a"), bytes_of("b")},
      {"identical", random, random},
      {"random_scattered_edits", random, scatter_edits(random, 500, 7)},
      {"unrelated_random", random, random_bytes(150'000, 8)},
      {"moved_and_inserted_blocks", random, shuffled_blocks(random, 4'096, 9)},
      {"runs_of_one_byte", runs, scatter_edits(runs, 3'000, 10)},
      {"run_against_run", Bytes(50'000, 0), Bytes(70'000, 0)},
      {"period_3", period3, scatter_edits(period3, 2'000, 11)},
      {"period_7", period7, scatter_edits(period7, 2'000, 12)},
      {"text", text, scatter_edits(text_lines(3'100, 6), 900, 13)},
  };
}

void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.name; }

struct Mode {
  std::string name;
  SearchOptions options;
};

// Thresholds of 0 force lanes and threads on tiny inputs; small chunks put
// many chunk and part boundaries into them.
std::vector<Mode> modes() {
  SearchOptions plain;
  plain.threads = 1;
  plain.min_new_bytes_for_lanes = ~std::uint64_t{0};
  SearchOptions lanes;
  lanes.threads = 1;
  lanes.min_new_bytes_for_lanes = 0;
  lanes.chunk_positions = 1'000;
  SearchOptions threads = lanes;
  threads.threads = 4;
  threads.min_new_bytes_for_threads = 0;
  SearchOptions defaults;
  defaults.min_new_bytes_for_threads = 0;
  defaults.min_new_bytes_for_lanes = 0;
  return {{"plain", plain}, {"lanes", lanes}, {"threads", threads}, {"default_chunks", defaults}};
}

Bytes reference_stream(const Bytes& old, const Bytes& new_bytes) {
  CollectingSink sink;
  EXPECT_TRUE(reference::write_patch_stream(old, new_bytes, sink).has_value());
  return sink.stream;
}

class FastSearchMatchesReference : public testing::TestWithParam<Pair> {};

TEST_P(FastSearchMatchesReference, InEveryMode) {
  const Pair& pair = GetParam();
  const Bytes expected = reference_stream(pair.old, pair.new_bytes);
  for (const Mode& mode : modes()) {
    CollectingSink sink;
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, sink, mode.options).has_value()) << mode.name;
    EXPECT_TRUE(sink.stream == expected) << mode.name << ": streams differ (" << sink.stream.size() << " vs "
                                         << expected.size() << " bytes)";
    EXPECT_EQ(sink.writes % 3, 0U) << mode.name << ": three pieces per entry";
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, FastSearchMatchesReference, testing::ValuesIn(pairs()),
                         [](const auto& info) { return info.param.name; });

// The compact search writes other entries than the reference, so it is
// held to what matters: applying its stream rebuilds new exactly, in every
// mode of threads and lanes.
class CompactSearchRebuilds : public testing::TestWithParam<Pair> {};

Bytes applied(const Bytes& old, const Bytes& stream) {
  fuzz::MemorySource source(stream, 0, false);
  ByteBuffer output;
  const IoStatus status = apply_patch(old, source, output);
  EXPECT_TRUE(status.has_value()) << status.error().text;
  return Bytes(output.bytes().begin(), output.bytes().end());
}

SearchOptions compact(SearchOptions options) {
  options.search = SearchKind::compact;
  return options;
}

TEST_P(CompactSearchRebuilds, InEveryMode) {
  const Pair& pair = GetParam();
  for (const Mode& mode : modes()) {
    CollectingSink sink;
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, sink, compact(mode.options)).has_value()) << mode.name;
    EXPECT_TRUE(applied(pair.old, sink.stream) == pair.new_bytes) << mode.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompactSearchRebuilds, testing::ValuesIn(pairs()),
                         [](const auto& info) { return info.param.name; });

std::size_t compressed_size(const Bytes& stream, int level) {
  Bytes frame(ZSTD_compressBound(stream.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), level);
  EXPECT_FALSE(ZSTD_isError(size));
  return size;
}

// On pairs shaped like real updates (scattered edits in text and in random
// bytes, moved blocks, two related executables) the compact stream is no
// larger than the bsdiff search's once compressed, at a fast and a high
// level.
TEST(CompactSearch, NoLargerThanTheBsdiffSearchOnRealisticPairs) {
  const Bytes random = random_bytes(300'000, 21);
  std::vector<Pair> realistic = {
      {"text", text_lines(6'000, 22), scatter_edits(text_lines(6'200, 22), 700, 23)},
      {"scattered_edits", random, scatter_edits(random, 300, 24)},
      {"moved_blocks", random, shuffled_blocks(scatter_edits(random, 2'000, 25), 8'192, 26)},
  };
  const Bytes cmake = file_prefix("/usr/bin/cmake", 1 << 20);
  const Bytes ctest = file_prefix("/usr/bin/ctest", 1 << 20);
  if (cmake.size() == (1U << 20) && ctest.size() == (1U << 20)) realistic.push_back({"executables", cmake, ctest});
  for (const Pair& pair : realistic) {
    CollectingSink bsdiff;
    CollectingSink compacted;
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, bsdiff).has_value());
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, compacted, compact({})).has_value());
    EXPECT_TRUE(applied(pair.old, compacted.stream) == pair.new_bytes) << pair.name;
    for (const int level : {3, 19}) {
      EXPECT_LE(compressed_size(compacted.stream, level), compressed_size(bsdiff.stream, level))
          << pair.name << " at level " << level;
    }
  }
}

// A few MB of two related real executables; the reference search runs over
// the same suffix array, at both index widths.
TEST(FastSearch, RealBinaryPairMatchesReference) {
  const Bytes old = file_prefix("/usr/bin/cmake", 3 << 19);
  const Bytes new_bytes = file_prefix("/usr/bin/ctest", 3 << 19);
  if (old.size() < (1 << 20) || new_bytes.size() < (1 << 20)) GTEST_SKIP() << "no cmake and ctest here";
  auto suffixes = build_suffix_array32(old);
  ASSERT_TRUE(suffixes.has_value());
  CollectingSink expected;
  ASSERT_TRUE(reference::write_patch_stream<std::int32_t>(suffixes->span(), old, new_bytes, expected).has_value());
  for (const Mode& mode : modes()) {
    CollectingSink sink;
    ASSERT_TRUE(write_patch_stream<std::int32_t>(suffixes->span(), old, new_bytes, sink, mode.options).has_value());
    EXPECT_TRUE(sink.stream == expected.stream) << mode.name;
  }
  auto wide = build_suffix_array64(old);
  ASSERT_TRUE(wide.has_value());
  CollectingSink sink;
  ASSERT_TRUE(write_patch_stream<std::int64_t>(wide->span(), old, new_bytes, sink, modes()[2].options).has_value());
  EXPECT_TRUE(sink.stream == expected.stream) << "64-bit indices";
}

// The finder against reference::find_match at every position, where the top-level
// keys, the skipped prefixes and the periodic stretches all come into play.
TEST(MatchFinder, AgreesWithFindMatchAtEveryPosition) {
  const std::vector<Pair> cases = {
      {"short", bytes_of("abracadabra"), bytes_of("cadabrabracadab")},
      {"equal_bytes", Bytes(300, 'a'), Bytes(200, 'a')},
      {"runs", scatter_edits(Bytes(20'000, 'q'), 700, 20), scatter_edits(Bytes(20'000, 'q'), 900, 21)},
      {"period_5", repeated(bytes_of("12345"), 9'000), scatter_edits(repeated(bytes_of("23451"), 9'000), 800, 22)},
      {"random", random_bytes(30'000, 23), scatter_edits(random_bytes(30'000, 23), 50, 24)},
  };
  for (const Pair& pair : cases) {
    auto suffixes = build_suffix_array32(pair.old);
    ASSERT_TRUE(suffixes.has_value());
    const std::span<const std::int32_t> order = suffixes->span();
    auto finder = MatchFinder<std::int32_t>::create(order, pair.old, pair.new_bytes);
    ASSERT_TRUE(finder.has_value());
    for (std::uint64_t scan = 0; scan < pair.new_bytes.size(); ++scan) {
      ASSERT_EQ(finder->find(scan), reference::find_match(order, std::span(pair.old), std::span(pair.new_bytes), scan))
          << pair.name << " at " << scan;
    }
  }
}

// Worker lanes answer most positions, and every answer is the finder's.
TEST(LookaheadSearch, WorkersAnswerInOrderAndExactly) {
  const Bytes old = random_bytes(400'000, 30);
  const Bytes new_bytes = shuffled_blocks(scatter_edits(old, 40, 31), 8'192, 32);
  auto suffixes = build_suffix_array32(old);
  ASSERT_TRUE(suffixes.has_value());
  auto finder = MatchFinder<std::int32_t>::create(suffixes->span(), old, new_bytes);
  ASSERT_TRUE(finder.has_value());
  SearchOptions options;
  options.chunk_positions = 2'048;
  auto lookahead = LookaheadSearch<std::int32_t>::create(*finder, options, 3);
  ASSERT_NE(lookahead, nullptr);
  ASSERT_GT(lookahead->workers(), 0U);
  ScanWalker walker(old, new_bytes);
  std::uint64_t searched = 0;
  while (walker.due() != ScanWalker::Due::done) {
    if (walker.due() == ScanWalker::Due::entry) {
      walker.entry_written();
      continue;
    }
    const Match match = lookahead->at(walker);
    ASSERT_EQ(match, finder->find(walker.scan())) << "at " << walker.scan();
    walker.take(match);
    ++searched;
  }
  EXPECT_GT(lookahead->answers_from_workers(), 0U) << "of " << searched;
}

TEST(FastSearch, StopsAtTheFirstSinkFailureWithThreadsRunning) {
  const Bytes old = random_bytes(300'000, 40);
  const Bytes new_bytes = shuffled_blocks(scatter_edits(old, 60, 41), 1'024, 42);
  ASSERT_GT(reference_stream(old, new_bytes).size(), 100 * kControlBlockSize);
  const SearchOptions options = modes()[2].options;
  for (const std::size_t budget : {0U, 4U, 100U}) {
    FailingSink sink(budget);
    const IoStatus status = write_patch_stream(old, new_bytes, sink, options);
    ASSERT_FALSE(status.has_value()) << "budget " << budget;
    EXPECT_EQ(status.error().text, "sink refused");
    EXPECT_EQ(sink.writes, budget + 1) << "nothing is written after the failure";
  }
}

}  // namespace
}  // namespace bindelta
