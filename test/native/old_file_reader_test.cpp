// The old file read in place: views up to its very end and no further,
// adds made only when settled, each stretch read once for all the adds it
// serves, and a file that holds fewer bytes than it had is a change, never
// bytes made up.
#include "files/old_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "control/task_control.h"
#include "support/bytes.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace bindelta {
namespace {

using support::Bytes;

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

Bytes viewed(const IoResult<std::span<const std::uint8_t>>& view) { return Bytes(view->begin(), view->end()); }

// A file of `old` that the test may cut short, opened for reading.
struct CuttableFile {
  explicit CuttableFile(const Bytes& old)
      : path(dir.write("old", {reinterpret_cast<const char*>(old.data()), old.size()})),
        descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  support::TempDir dir;
  std::string path;
  FileDescriptor descriptor;
};

// 100 bytes in a file, read in stretches of 16.
class SmallOldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file_);
    auto opened = OldFileReader::open(*file_, old_.size(), {4, 1, 1});
    ASSERT_TRUE(opened);
    reader_.emplace(std::move(*opened));
  }
  const Bytes old_ = counting(100);
  IoResult<FileDescriptor> file_ = support::memory_file(old_);
  std::optional<OldFileReader> reader_;
};

TEST_F(SmallOldFile, ViewsReachTheLastByteAndTakeAtMostAStretch) {
  const Bytes& old = old_;
  OldFileReader* reader = &*reader_;
  EXPECT_EQ(viewed(reader->view(99, 1)), Bytes{old[99]});
  EXPECT_EQ(viewed(reader->view(96, 4)), Bytes(old.begin() + 96, old.end()));
  EXPECT_EQ(viewed(reader->view(10, 50)), Bytes(old.begin() + 10, old.begin() + 26));
}

TEST_F(SmallOldFile, RangesOutsideTheFileFailWithoutOverflowing) {
  OldFileReader* reader = &*reader_;
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMaxSize = std::numeric_limits<std::size_t>::max();
  Bytes target(8);
  for (const auto& [offset, most] : {std::pair<std::uint64_t, std::size_t>{100, 1},
                                     {99, 2},
                                     {0, 101},
                                     {50, 0},
                                     {kMax64, 1},
                                     {1, kMaxSize},
                                     {kMax64, kMaxSize}}) {
    auto view = reader->view(offset, most);
    ASSERT_FALSE(view) << offset << " " << most;
    EXPECT_EQ(view.error().kind, IoErrorKind::unexpected_end);
    if (most > target.size()) continue;
    auto added = reader->add_to(offset, std::span(target).first(most));
    ASSERT_FALSE(added) << offset << " " << most;
    EXPECT_EQ(added.error().kind, IoErrorKind::unexpected_end);
  }
}

// Adds wait for settle(), across stretches and in any order; when no block
// is left for a stretch, the adds before are settled to make room.
TEST(OldFileReader, AddsArriveWhenSettledAndEarlierWhenNoBlockIsLeft) {
  const Bytes old = counting(200);
  auto file = support::memory_file(old);
  ASSERT_TRUE(file);
  for (const std::size_t deferred : {std::size_t{1}, std::size_t{1} << 10}) {
    auto reader = OldFileReader::open(*file, old.size(), {3, deferred, 64});
    ASSERT_TRUE(reader);
    Bytes target(60, 1);
    // Bytes [0, 20) take old [150, 170) (three stretches), [20, 30) old
    // [5, 15), [30, 60) old [100, 130).
    ASSERT_TRUE(reader->add_to(150, std::span(target).first(20)));
    ASSERT_TRUE(reader->add_to(5, std::span(target).subspan(20, 10)));
    ASSERT_TRUE(reader->add_to(100, std::span(target).subspan(30)));
    Bytes expected(60);
    for (std::size_t k = 0; k < 60; ++k) {
      const std::size_t from = k < 20 ? 150 + k : k < 30 ? k - 15 : 70 + k;
      expected[k] = static_cast<std::uint8_t>(old[from] + 1);
    }
    if (deferred > 1) {
      EXPECT_EQ(target, Bytes(60, 1)) << "an add was made before the settle";
    } else {
      // One block, for one stretch at a time: all but the adds of the last
      // stretch, old [128, 130), are made.
      EXPECT_EQ(Bytes(target.begin(), target.begin() + 58), Bytes(expected.begin(), expected.begin() + 58));
      EXPECT_EQ(Bytes(target.begin() + 58, target.end()), Bytes(2, 1));
    }
    ASSERT_TRUE(reader->settle());
    EXPECT_EQ(target, expected) << deferred;
    // Settled adds are forgotten.
    ASSERT_TRUE(reader->settle());
    EXPECT_EQ(target, expected) << deferred;
  }
}

// A settle may read the whole file: it answers a cancellation between
// its reads, and leaves the targets as they were.
TEST(OldFileReader, ASettleStopsOnceCancelled) {
  const Bytes old = counting(100);
  auto file = support::memory_file(old);
  ASSERT_TRUE(file);
  TaskControl control;
  auto reader = OldFileReader::open(*file, old.size(), {4, 1 << 10, 1 << 10}, &control);
  ASSERT_TRUE(reader);
  Bytes target(40);
  ASSERT_TRUE(reader->add_to(50, target));
  control.cancel();
  auto settled = reader->settle();
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, IoErrorKind::cancelled);
  EXPECT_EQ(target, Bytes(40, 0));
}

TEST(OldFileReader, AFileThatEndsBeforeItsSizeHasChanged) {
  const Bytes old = counting(100);
  CuttableFile file(old);
  ASSERT_TRUE(file.descriptor.is_open());
  auto reader = OldFileReader::open(file.descriptor, old.size(), {4, 1 << 10, 1 << 10});
  ASSERT_TRUE(reader);
  EXPECT_EQ(viewed(reader->view(40, 4)), Bytes(old.begin() + 40, old.begin() + 44));
  Bytes target(4);
  ASSERT_TRUE(reader->add_to(90, target));
  ASSERT_EQ(::ftruncate(file.descriptor.get(), 50), 0);
  auto settled = reader->settle();
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, IoErrorKind::input_changed);
  // Views that reach past what is left fail; those inside it still read.
  for (const std::uint64_t offset : {48, 70, 96}) {
    auto view = reader->view(offset, 4);
    ASSERT_FALSE(view) << offset;
    EXPECT_EQ(view.error().kind, IoErrorKind::input_changed);
  }
  EXPECT_EQ(viewed(reader->view(41, 1)), Bytes{old[41]});
  ASSERT_TRUE(reader->add_to(30, target));
  EXPECT_TRUE(reader->settle()) << "the failed adds were kept";
}

TEST(OldFileReader, AFailedReadIsTheSystemsFailure) {
  support::TempDir dir;
  const std::string path = dir.write("old", std::string(10, 'x'));
  FileDescriptor write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only.is_open());
  auto reader = OldFileReader::open(write_only, 10);
  ASSERT_TRUE(reader);
  Bytes target(3);
  ASSERT_TRUE(reader->add_to(2, target));
  auto settled = reader->settle();
  auto view = reader->view(0, 1);
  for (const IoError* failure : {settled ? nullptr : &settled.error(), view ? nullptr : &view.error()}) {
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, IoErrorKind::system);
    EXPECT_EQ(failure->os_error, EBADF);
    EXPECT_EQ(failure->syscall, "pread");
  }
}

// The reader gathers an eighth of the file, between 8 and 32 MiB, and
// less where memory is short, so that patching still fits: the gathered
// bytes and the adds kept (16 bytes each) take at most a quarter of what
// is left, and never less than a stretch.
TEST(OldReadShape, GathersAnEighthOfTheFileInAtMostAQuarterOfWhatIsLeft) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kPlenty = std::size_t{1} << 40;
  for (const auto& [size, gathered] : {std::pair<std::uint64_t, std::size_t>{0, 8 * kMiB},
                                       {40 * kMiB, 8 * kMiB},
                                       {100 * kMiB, 12800 * 1024},
                                       {std::uint64_t{1} << 40, 32 * kMiB}}) {
    EXPECT_EQ(OldReadShape::for_file(size, kPlenty).gathered, gathered) << size;
  }
  for (const std::size_t available : {std::size_t{0}, kMiB, 10 * kMiB, 64 * kMiB}) {
    const OldReadShape shape = OldReadShape::for_file(std::uint64_t{1} << 30, available);
    const std::size_t taken = shape.gathered + 16 * shape.deferred_adds;
    EXPECT_LE(taken, std::max(available / 4, std::size_t{1} << 19)) << available;
    EXPECT_GE(shape.gathered, std::size_t{1} << shape.stretch_log) << available;
    EXPECT_GE(shape.deferred_adds, 1U) << available;
  }
}

}  // namespace
}  // namespace bindelta
