#include "diff/block_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "control/task_control.h"
#include "diff/difference_search.h"
#include "format/control_block.h"
#include "support/bytes.h"
#include "support/edits.h"
#include "support/reference_applier.h"
#include "support/streams.h"
#include "support/zstd_frames.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::concatenated;
using support::Pair;
using support::patch_release;
using support::random_bytes;
using support::RecordingSink;
using support::slice;

// Every path: the block path taken whatever it covers, with one thread and
// several, whatever the sizes.
SearchOptions forced(unsigned threads) {
  SearchOptions options;
  options.search = SearchKind::compact;
  options.threads = threads;
  options.min_old_bytes_for_threads = 0;
  options.min_new_bytes_for_threads = 0;
  options.min_block_cover_percent = 0;
  options.min_block_cover_length = 0;
  return options;
}

// Both appliers rebuild `expected`.
bool rebuilds(std::span<const std::uint8_t> old, const Bytes& stream, const Bytes& expected) {
  return support::engine_apply(old, stream) == support::succeeded_with(expected) &&
         support::reference_apply(old, stream) == support::succeeded_with(expected);
}

class BlockPathRebuilds : public testing::TestWithParam<Pair> {};

TEST_P(BlockPathRebuilds, ExactlyWithOneThreadAndSeveral) {
  const Pair& pair = GetParam();
  const support::ExactBuffer old(pair.old);
  const support::ExactBuffer new_bytes(pair.new_bytes);
  Bytes first;
  for (const unsigned threads : {1U, 4U}) {
    RecordingSink sink;
    const IoResult<bool> written =
        write_block_patch_stream(old.span(), new_bytes.span(), sink, forced(threads), threads);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    ASSERT_TRUE(*written);
    EXPECT_TRUE(rebuilds(old.span(), sink.bytes(), pair.new_bytes)) << threads << " threads";
    if (threads == 1) first = sink.bytes();
    EXPECT_EQ(sink.bytes(), first) << "the same stream for any thread count";
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, BlockPathRebuilds, testing::ValuesIn(support::block_pairs()),
                         [](const auto& info) { return info.param.name; });

std::size_t compressed_size(const Bytes& stream, int level) {
  return support::zstd_frame(stream, {.level = level}).size();
}

// The dispatch: a patch release takes the block path, and its stream is no
// larger than the suffix-array search's; a pair whose blocks cover too
// little is searched as before, byte for byte.
TEST(BlockPath, TakenForAPatchReleaseOnly) {
  const Bytes old = random_bytes(1'000'000, 12);
  SearchOptions compact;
  compact.search = SearchKind::compact;
  SearchOptions no_blocks = compact;
  no_blocks.block_size = 0;

  const Bytes release = patch_release(old, 13);
  RecordingSink blocks;
  RecordingSink searched;
  ASSERT_TRUE(write_patch_stream(old, release, blocks, compact).has_value());
  ASSERT_TRUE(write_patch_stream(old, release, searched, no_blocks).has_value());
  RecordingSink direct;
  ASSERT_TRUE(write_block_patch_stream(old, release, direct, compact, 1).value());
  EXPECT_EQ(blocks.bytes(), direct.bytes());
  EXPECT_TRUE(rebuilds(old, blocks.bytes(), release));
  // Here both find the same alignments; the streams differ in the final
  // seek, which the compressor may take a few bytes more or less for.
  for (const int level : {3, 19}) {
    EXPECT_LE(compressed_size(blocks.bytes(), level), compressed_size(searched.bytes(), level) + 16)
        << "level " << level;
  }

  // Edits every few hundred bytes: covered well, but in short stretches.
  Bytes edited = old;
  for (std::size_t at = 0; at < edited.size(); at += 700) edited[at] ^= 0x5A;
  const Bytes unrelated = concatenated({slice(old, 0, 400'000), random_bytes(600'000, 14)});
  for (const Bytes& new_bytes : {edited, unrelated}) {
    RecordingSink with;
    RecordingSink without;
    ASSERT_TRUE(write_patch_stream(old, new_bytes, with, compact).has_value());
    ASSERT_TRUE(write_patch_stream(old, new_bytes, without, no_blocks).has_value());
    EXPECT_EQ(with.bytes(), without.bytes());
    RecordingSink nothing;
    ASSERT_FALSE(write_block_patch_stream(old, new_bytes, nothing, compact, 1).value());
    EXPECT_TRUE(nothing.bytes().empty());
  }
}

// The block path under `control`, on two threads.
IoResult<bool> controlled(const Bytes& old, const Bytes& new_bytes, ByteSink& sink, TaskControl& control) {
  SearchOptions options = forced(2);
  options.control = &control;
  return write_block_patch_stream(old, new_bytes, sink, options, 2);
}

TEST(BlockPath, ReportsItsPhases) {
  const Bytes old = random_bytes(2'000'000, 15);
  const Bytes new_bytes = patch_release(old, 16);
  TaskControl control;
  RecordingSink sink;
  ASSERT_TRUE(controlled(old, new_bytes, sink, control).value());
  // `sorting` is the search's, begun before the block path is tried.
  EXPECT_FALSE(control.has_begun(Phase::sorting));
  const TaskControl::Progress progress = control.progress();
  EXPECT_EQ(progress.phase, Phase::searching);
  EXPECT_EQ(progress.completed, new_bytes.size());
  EXPECT_EQ(progress.total, new_bytes.size());

  TaskControl searched;
  SearchOptions options = forced(2);
  options.control = &searched;
  RecordingSink whole;
  ASSERT_TRUE(write_patch_stream(old, new_bytes, whole, options).has_value());
  EXPECT_EQ(whole.bytes(), sink.bytes());
  EXPECT_EQ(searched.total_of(Phase::sorting), old.size());
  EXPECT_EQ(searched.progress().phase, Phase::searching);
}

// The entries of a control stream.
std::vector<ControlEntry> entries_of(const Bytes& stream) {
  std::vector<ControlEntry> entries;
  for (std::size_t at = 0; at + kControlBlockSize <= stream.size();) {
    entries.push_back(decode_control(stream.data() + at));
    at += kControlBlockSize + entries.back().add_length + entries.back().copy_length;
  }
  return entries;
}

// A stretch that old holds with a byte in 16 changed, with a short exact
// copy of other old bytes inside: that copy pays for an entry of its own
// when the scan meets it, but the alignment after it, reaching back over
// the stretch, saves more without it.
TEST(BlockPath, DropsADetourThatTheAlignmentAfterItCovers) {
  const Bytes old = random_bytes(200'000, 21);
  Bytes stretch = slice(old, 100'000, 103'000);
  for (std::size_t at = 0; at < stretch.size(); at += 16) stretch[at] ^= 0x5A;
  std::copy(old.begin() + 160'000, old.begin() + 160'100, stretch.begin() + 1'400);
  const Bytes new_bytes = concatenated({slice(old, 0, 50'000), stretch, slice(old, 103'000, 150'000)});
  RecordingSink sink;
  ASSERT_TRUE(write_block_patch_stream(old, new_bytes, sink, forced(1), 1).value());
  EXPECT_TRUE(rebuilds(old, sink.bytes(), new_bytes));
  const std::vector<ControlEntry> entries = entries_of(sink.bytes());
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_LT(entries[0].add_length + entries[0].copy_length, 50'016U)
      << "the second entry reaches back over the stretch";
}

// Cancels its control at the first write, as an aborted signal would while
// the entries are written.
class CancellingSink final : public ByteSink {
 public:
  explicit CancellingSink(TaskControl& control) : control_(control) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    control_.cancel();
    written_ += bytes.size();
    return {};
  }
  [[nodiscard]] std::size_t written() const { return written_; }

 private:
  TaskControl& control_;
  std::size_t written_ = 0;
};

// Cancelled before it starts, nothing is written; while it writes, it
// stops within a few hundred KiB, however long the entry.
TEST(BlockPath, StopsWhenCancelledBeforeOrWhileWriting) {
  const Bytes old = random_bytes(4'000'000, 19);
  const Bytes new_bytes = patch_release(old, 20);
  for (const bool before : {true, false}) {
    TaskControl control;
    if (before) control.cancel();
    CancellingSink sink(control);
    const IoResult<bool> written = controlled(old, new_bytes, sink, control);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, IoErrorKind::cancelled);
    EXPECT_LT(sink.written(), before ? 1 : std::size_t{1} << 20);
  }
}

TEST(BlockPath, PassesTheSinksFailureOnAndWritesNoMore) {
  const Bytes old = random_bytes(200'000, 17);
  const Bytes new_bytes = patch_release(old, 18);
  for (const std::size_t budget : {0U, 1U, 5U}) {
    support::FailingSink sink(budget, other_error("sink refused"));
    const IoResult<bool> written = write_block_patch_stream(old, new_bytes, sink, forced(1), 1);
    ASSERT_FALSE(written.has_value()) << "budget " << budget;
    EXPECT_EQ(written.error().text, "sink refused");
    EXPECT_EQ(sink.writes(), budget + 1);
  }
}

}  // namespace
}  // namespace bindelta
