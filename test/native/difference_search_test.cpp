#include "diff/difference_search.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_sink.h"
#include "diff/reference/plain_search.h"
#include "diff/suffix_array.h"
#include "format/control_block.h"
#include "patch/apply_patch.h"
#include "support/bytes.h"
#include "support/edits.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::concatenated;
using support::Pair;
using support::random_bytes;
using support::RecordingSink;
using support::scatter_edits;
using support::shuffled_blocks;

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

std::vector<Pair> pairs() {
  const Bytes random = random_bytes(200'000, 1);
  const Bytes runs = scatter_edits(Bytes(60'000, 'a'), 3'000, 2);
  const Bytes period3 = scatter_edits(support::periodic("xyz", 60'000), 2'000, 3);
  const Bytes period7 = scatter_edits(support::periodic(random_bytes(7, 4), 60'000), 2'000, 5);
  const Bytes text = text_lines(3'000, 6);
  // Periodic data shifted by a few bytes: an entry every period, each
  // reaching back over all the data since the shift. Mixed, the two sides'
  // periods differ (4 against 6: a joint period of 12) or agree in part (a
  // unit with one byte changed).
  const Bytes unit32 = random_bytes(32, 14);
  Bytes changed32 = unit32;
  changed32[5] ^= 0x40;
  const Bytes period32 = support::periodic(unit32, 40'000);
  // Runs of a period above 64 are looked for only once the reaches have
  // walked long enough.
  const Bytes period300 = support::periodic(random_bytes(300, 18), 60'000);
  const Bytes mixed_old = concatenated({support::periodic(random_bytes(6, 15), 6'000), period32});
  const Bytes mixed_new = concatenated({support::periodic(random_bytes(4, 16), 5'000), bytes_of("abc"), period32,
                                        support::periodic(changed32, 9'000), support::periodic(unit32, 7'000)});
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
      {"period_32_byte_inserted_in_front", period32, concatenated({bytes_of("x"), period32})},
      {"period_32_first_byte_removed", period32, Bytes(period32.begin() + 1, period32.end())},
      {"period_32_three_bytes_inserted_inside", period32,
       concatenated({Bytes(period32.begin(), period32.begin() + 9'001), bytes_of("xyz"),
                     Bytes(period32.begin() + 9'001, period32.end())})},
      {"periods_mixed_and_shifted", mixed_old, scatter_edits(mixed_new, 7'000, 17)},
      {"period_300_byte_inserted_in_front", period300, concatenated({bytes_of("x"), period300})},
  };
}

struct Mode {
  std::string name;
  SearchOptions options;
};

// Thresholds of 0 force lanes and threads on tiny inputs; small chunks put
// many chunk and part boundaries into them, and two lanes leave a round
// more parts than lanes, which the lanes take as they come free.
std::vector<Mode> modes() {
  SearchOptions plain;
  plain.threads = 1;
  plain.min_new_bytes_for_lanes = ~std::uint64_t{0};
  SearchOptions lanes;
  lanes.threads = 1;
  lanes.min_new_bytes_for_lanes = 0;
  lanes.chunk_positions = 1'000;
  SearchOptions two_lanes = lanes;
  two_lanes.lanes = 2;
  SearchOptions threads = lanes;
  threads.threads = 4;
  threads.min_new_bytes_for_threads = 0;
  // Two threads: the sort takes one, the periodic runs are found beside it.
  SearchOptions two_threads = threads;
  two_threads.threads = 2;
  SearchOptions defaults;
  defaults.min_new_bytes_for_threads = 0;
  defaults.min_new_bytes_for_lanes = 0;
  return {{"plain", plain},
          {"lanes", lanes},
          {"two_lanes", two_lanes},
          {"threads", threads},
          {"two_threads", two_threads},
          {"default_chunks", defaults}};
}

Bytes reference_stream(const Bytes& old, const Bytes& new_bytes) {
  RecordingSink sink;
  EXPECT_TRUE(reference::write_patch_stream(old, new_bytes, sink).has_value());
  return sink.bytes();
}

class BsdiffSearchMatchesReference : public testing::TestWithParam<Pair> {};

TEST_P(BsdiffSearchMatchesReference, InEveryMode) {
  const Pair& pair = GetParam();
  const Bytes expected = reference_stream(pair.old, pair.new_bytes);
  for (const Mode& mode : modes()) {
    RecordingSink sink;
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, sink, mode.options).has_value()) << mode.name;
    EXPECT_TRUE(sink.bytes() == expected)
        << mode.name << ": streams differ (" << sink.bytes().size() << " vs " << expected.size() << " bytes)";
    EXPECT_EQ(sink.writes() % 3, 0U) << mode.name << ": three pieces per entry";
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, BsdiffSearchMatchesReference, testing::ValuesIn(pairs()),
                         [](const auto& info) { return info.param.name; });

// A cancelled diff stops at its next checkpoint: before the sort, or, when
// cancelled while it writes, within a few hundred KB of new bytes.
class CancellingSink final : public ByteSink {
 public:
  explicit CancellingSink(TaskControl& control) : control_(control) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    control_.cancel();
    written += bytes.size();
    return {};
  }
  std::uint64_t written = 0;

 private:
  TaskControl& control_;
};

TEST(BsdiffSearch, StopsWhenCancelled) {
  const Bytes old = random_bytes(1 << 20, 31);
  Bytes new_bytes;
  for (int copy = 0; copy < 8; ++copy) {
    const Bytes edited = scatter_edits(old, 3000, 32 + copy);
    new_bytes.insert(new_bytes.end(), edited.begin(), edited.end());
  }
  for (const Mode& mode : modes()) {
    TaskControl cancelled;
    cancelled.cancel();
    SearchOptions options = mode.options;
    options.control = &cancelled;
    RecordingSink sink;
    auto outcome = write_patch_stream(old, new_bytes, sink, options);
    ASSERT_FALSE(outcome.has_value()) << mode.name;
    EXPECT_EQ(outcome.error().kind, IoErrorKind::cancelled) << mode.name;
    EXPECT_TRUE(sink.bytes().empty()) << mode.name;

    TaskControl control;
    options.control = &control;
    CancellingSink cancelling(control);
    outcome = write_patch_stream(old, new_bytes, cancelling, options);
    ASSERT_FALSE(outcome.has_value()) << mode.name;
    EXPECT_EQ(outcome.error().kind, IoErrorKind::cancelled) << mode.name;
    // The first entry covers the first copy; the checkpoint comes within
    // the next.
    EXPECT_LT(cancelling.written, 3 * old.size()) << mode.name << ": went on after the cancel";
    EXPECT_EQ(control.progress().phase, Phase::searching) << mode.name;
  }
}

// Periodic data shifted by a byte: an entry every period, each of which
// can walk a long gap, so the search polls at every step and writes nothing
// after the entry during which it was cancelled (the first here, 25 bytes).
TEST(BsdiffSearch, StopsAtTheNextStepWhereEachEntryIsSlow) {
  const Bytes old = support::periodic(random_bytes(96, 33), 1 << 20);
  const Bytes new_bytes = concatenated({bytes_of("x"), old});
  for (const Mode& mode : modes()) {
    TaskControl control;
    SearchOptions options = mode.options;
    options.control = &control;
    CancellingSink cancelling(control);
    const auto outcome = write_patch_stream(old, new_bytes, cancelling, options);
    ASSERT_FALSE(outcome.has_value()) << mode.name;
    EXPECT_EQ(outcome.error().kind, IoErrorKind::cancelled) << mode.name;
    EXPECT_LE(cancelling.written, kControlBlockSize + 1) << mode.name << ": went on after the cancel";
  }
}

// A few MB of two related real executables; the reference search runs over
// the same suffix array, at both index widths.
TEST(BsdiffSearch, RealBinaryPairMatchesReference) {
  const Bytes old = support::file_prefix("/usr/bin/cmake", 3 << 19);
  const Bytes new_bytes = support::file_prefix("/usr/bin/ctest", 3 << 19);
  if (old.size() < (1 << 20) || new_bytes.size() < (1 << 20)) GTEST_SKIP() << "no cmake and ctest here";
  auto suffixes = build_suffix_array32(old);
  ASSERT_TRUE(suffixes.has_value());
  RecordingSink expected;
  ASSERT_TRUE(reference::write_patch_stream<std::int32_t>(suffixes->span(), old, new_bytes, expected).has_value());
  for (const Mode& mode : modes()) {
    RecordingSink sink;
    ASSERT_TRUE(write_patch_stream<std::int32_t>(suffixes->span(), old, new_bytes, sink, mode.options).has_value());
    EXPECT_TRUE(sink.bytes() == expected.bytes()) << mode.name;
  }
  auto wide = build_suffix_array64(old);
  ASSERT_TRUE(wide.has_value());
  RecordingSink sink;
  ASSERT_TRUE(write_patch_stream<std::int64_t>(wide->span(), old, new_bytes, sink, modes()[2].options).has_value());
  EXPECT_TRUE(sink.bytes() == expected.bytes()) << "64-bit indices";
}

TEST(BsdiffSearch, StopsAtTheFirstSinkFailureWithThreadsRunning) {
  const Bytes old = random_bytes(300'000, 40);
  const Bytes new_bytes = shuffled_blocks(scatter_edits(old, 60, 41), 1'024, 42);
  ASSERT_GT(reference_stream(old, new_bytes).size(), 100 * kControlBlockSize);
  const SearchOptions options = modes()[2].options;
  for (const std::size_t budget : {0U, 4U, 100U}) {
    support::FailingSink sink(budget, other_error("sink refused"));
    const IoStatus status = write_patch_stream(old, new_bytes, sink, options);
    ASSERT_FALSE(status.has_value()) << "budget " << budget;
    EXPECT_EQ(status.error().text, "sink refused");
    EXPECT_EQ(sink.writes(), budget + 1) << "nothing is written after the failure";
  }
}

// The compact search writes other entries than the reference, so it is
// held to what matters: applying its stream rebuilds new exactly, and the
// stream is the same in every mode of threads and lanes.
class CompactSearchRebuilds : public testing::TestWithParam<Pair> {};

Bytes applied(const Bytes& old, const Bytes& stream) {
  support::ScriptedSource source(stream);
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus status = apply_patch(old, source, output_sink);
  EXPECT_TRUE(status.has_value()) << status.error().text;
  return Bytes(output.bytes().begin(), output.bytes().end());
}

SearchOptions compact(SearchOptions options) {
  options.search = SearchKind::compact;
  return options;
}

TEST_P(CompactSearchRebuilds, InEveryMode) {
  const Pair& pair = GetParam();
  Bytes first;
  for (const Mode& mode : modes()) {
    RecordingSink sink;
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, sink, compact(mode.options)).has_value()) << mode.name;
    EXPECT_TRUE(applied(pair.old, sink.bytes()) == pair.new_bytes) << mode.name;
    if (first.empty()) first = sink.bytes();
    EXPECT_TRUE(sink.bytes() == first) << mode.name << ": another stream than the first mode's";
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompactSearchRebuilds, testing::ValuesIn(pairs()),
                         [](const auto& info) { return info.param.name; });

// The literal bytes of a stream: the sum of its copy lengths.
std::uint64_t copied_bytes(const Bytes& stream) {
  std::uint64_t copied = 0;
  for (std::size_t at = 0; at + kControlBlockSize <= stream.size();) {
    const ControlEntry entry = decode_control(stream.data() + at);
    copied += entry.copy_length;
    at += kControlBlockSize + entry.add_length + entry.copy_length;
  }
  return copied;
}

// A stretch of new borrowed from elsewhere in old costs a control block:
// the compact search takes it where its matching bytes pay for the seek,
// and a far jump's seek costs more bytes than a near one's, so a short
// stretch from far away stays literal.
TEST(CompactSearch, BorrowsAStretchWhereItPaysForTheSeek) {
  struct Case {
    std::string name;
    std::size_t source;  // where the stretch comes from in old
    std::size_t length;
    bool borrowed;
  };
  constexpr std::size_t kAt = 100'000;
  constexpr std::size_t kSkipped = 500;
  const std::vector<Case> cases = {
      {"near_short", kAt + 100, 40, true},
      {"far_short", 10'000, 40, false},
      {"far_long", 10'000, 120, true},
  };
  const Bytes old = random_bytes(200'000, 31);
  for (const Case& c : cases) {
    // Old up to kAt, the stretch, and old again from kAt + kSkipped: the
    // alignment after the stretch is another than the one before it.
    Bytes new_bytes(old.begin(), old.begin() + kAt);
    const auto source = old.begin() + static_cast<std::ptrdiff_t>(c.source);
    new_bytes.insert(new_bytes.end(), source, source + static_cast<std::ptrdiff_t>(c.length));
    new_bytes.insert(new_bytes.end(), old.begin() + kAt + kSkipped, old.end());
    RecordingSink sink;
    // Blocks would cover this pair; the choice tested is the search's.
    ASSERT_TRUE(write_patch_stream(old, new_bytes, sink, compact({.block_size = 0})).has_value()) << c.name;
    EXPECT_TRUE(applied(old, sink.bytes()) == new_bytes) << c.name;
    if (c.borrowed) {
      EXPECT_LT(copied_bytes(sink.bytes()), c.length / 4) << c.name;
    } else {
      EXPECT_GE(copied_bytes(sink.bytes()), c.length - c.length / 4) << c.name;
    }
  }
}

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
  const Bytes cmake = support::file_prefix("/usr/bin/cmake", 1 << 20);
  const Bytes ctest = support::file_prefix("/usr/bin/ctest", 1 << 20);
  if (cmake.size() == (1U << 20) && ctest.size() == (1U << 20)) realistic.push_back({"executables", cmake, ctest});
  for (const Pair& pair : realistic) {
    RecordingSink bsdiff;
    RecordingSink compacted;
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, bsdiff).has_value());
    ASSERT_TRUE(write_patch_stream(pair.old, pair.new_bytes, compacted, compact({})).has_value());
    EXPECT_TRUE(applied(pair.old, compacted.bytes()) == pair.new_bytes) << pair.name;
    for (const int level : {3, 19}) {
      EXPECT_LE(compressed_size(compacted.bytes(), level), compressed_size(bsdiff.bytes(), level))
          << pair.name << " at level " << level;
    }
  }
}

}  // namespace
}  // namespace bindelta
