/*
 * Checks how an output writer buffers, flushes, lends its room and reports failures. Some tests
 * write to a real temporary file and watch its size. The others hand the writer a scripted write
 * function, so that short writes, interruptions and full disks come on demand. A scripted test
 * queues steps, drives the writer, then compares the bytes taken and the size of each attempted
 * write with what it expects.
 */
#include "files/output_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

namespace bindelta {
namespace {

// A scripted write: each call takes the next step, or takes everything
// once the script is used up. What is taken lands in `sink`.
struct WriteStep {
  std::size_t accept;  // bytes to take, at most what was offered; 0 takes nothing
  int error = 0;       // when non-zero: fail with this errno instead
};

// The write function has no parameter for test state, so script, sink and log are shared globals,
// and the fixture must clear them before each test.
std::deque<WriteStep> script;
std::string sink;
std::vector<std::size_t> offered;  // the count of every call, failed ones too

IoResult<std::size_t> scripted_write(const FileDescriptor& /*descriptor*/, std::span<const std::uint8_t> bytes) {
  // Logged before the script is consulted, so failed attempts count too.
  offered.push_back(bytes.size());
  std::size_t taken = bytes.size();
  if (!script.empty()) {
    const WriteStep step = script.front();
    // Popped before the error is returned: a retry meets the next step, not the same failure
    // again.
    script.pop_front();
    if (step.error != 0) return std::unexpected(system_error(step.error, "write"));
    taken = std::min(bytes.size(), step.accept);
  }
  sink.append(reinterpret_cast<const char*>(bytes.data()), taken);
  return taken;
}

std::vector<std::uint8_t> pattern(std::size_t count, unsigned seed = 0) {
  // Byte i is i * 31 + seed modulo 256, so seed 1 gives 1, 32, 63. Different seeds make swapped
  // chunks show up in the sink.
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class OutputWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    sink.clear();
    offered.clear();
  }

  static OutputWriter scripted_writer() {
    // The descriptor only has to be open: scripted_write ignores it and nothing reaches /dev/null.
    auto writer = OutputWriter::open(FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC)), scripted_write);
    EXPECT_TRUE(writer);
    return std::move(*writer);
  }
};

class RealFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's in place and creates the file, empty. Its descriptor is closed
    // because each writer opens the path itself.
    char name[] = "/tmp/bindelta-writer-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  OutputWriter open_writer() const {
    auto writer = OutputWriter::open(FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CLOEXEC)));
    EXPECT_TRUE(writer);
    return std::move(*writer);
  }
  // Asks the file system, so bytes still held in the writer's buffer do not count.
  long long file_size() const {
    struct stat info{};
    EXPECT_EQ(::stat(path_.c_str(), &info), 0);
    return info.st_size;
  }

  std::string path_;
};

TEST_F(RealFileTest, ChunkOneByteShortOfCapacityStaysBufferedUntilFlush) {
  OutputWriter writer = open_writer();
  ASSERT_TRUE(writer.write_all(pattern(65'535)));
  EXPECT_EQ(writer.buffered(), 65'535u);
  EXPECT_EQ(file_size(), 0);
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(writer.buffered(), 0u);
  EXPECT_EQ(file_size(), 65'535);
}

TEST_F(RealFileTest, ChunkOfCapacityGoesStraightToTheFile) {
  OutputWriter writer = open_writer();
  ASSERT_TRUE(writer.write_all(pattern(65'536)));
  EXPECT_EQ(writer.buffered(), 0u);
  EXPECT_EQ(file_size(), 65'536);
}

TEST_F(RealFileTest, CloseWritesOutWhatIsStillBuffered) {
  {
    // The inner scope matters: the writer's destruction at its end is what writes out the 100
    // bytes.
    OutputWriter writer = open_writer();
    ASSERT_TRUE(writer.write_all(pattern(100)));
    EXPECT_EQ(file_size(), 0);
  }
  EXPECT_EQ(file_size(), 100);
}

TEST_F(OutputWriterTest, KeepsByteOrderAcrossBufferedAndDirectChunks) {
  OutputWriter writer = scripted_writer();
  const auto a = pattern(40'000, 1);
  const auto b = pattern(30'000, 2);  // overflows the buffer: a is flushed first
  const auto c = pattern(70'000, 3);  // direct, after b is flushed
  const auto d = pattern(7, 4);
  ASSERT_TRUE(writer.write_all(a));
  ASSERT_TRUE(writer.write_all(b));
  ASSERT_TRUE(writer.write_all(c));
  ASSERT_TRUE(writer.write_all(d));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(sink, text(a) + text(b) + text(c) + text(d));
  // 40,000 + 30,000 exceeds 65,536, so a goes out alone; c is too large to buffer, so b goes out
  // before it; the final flush sends d.
  EXPECT_EQ(offered, (std::vector<std::size_t>{40'000, 30'000, 70'000, 7}));
}

TEST_F(OutputWriterTest, ShortWritesAdvanceUntilEverythingIsTaken) {
  OutputWriter writer = scripted_writer();
  script = {{1000}, {1}, {20'000}};
  const auto bytes = pattern(70'000);
  ASSERT_TRUE(writer.write_all(bytes));
  EXPECT_EQ(sink, text(bytes));
  // Each call offers what is left: 70,000 - 1,000 = 69,000, then - 1, then - 20,000 = 48,999,
  // which the used-up script takes whole.
  EXPECT_EQ(offered, (std::vector<std::size_t>{70'000, 69'000, 68'999, 48'999}));
}

TEST_F(OutputWriterTest, InterruptedWritesAreRepeatedAndNeverReported) {
  OutputWriter writer = scripted_writer();
  script = {{0, EINTR}, {10}, {0, EINTR}, {0, EINTR}};
  const auto small = pattern(100);
  ASSERT_TRUE(writer.write_all(small));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(sink, text(small));
  // Buffering makes no call. The flush offers 100, is interrupted, offers 100 again and loses 10,
  // then offers 90 three times, as two of those are interrupted.
  EXPECT_EQ(offered, (std::vector<std::size_t>{100, 100, 90, 90, 90}));

  // The same for a chunk that bypasses the buffer.
  script = {{0, EINTR}};
  const auto large = pattern(65'536);
  ASSERT_TRUE(writer.write_all(large));
  EXPECT_EQ(sink, text(small) + text(large));
}

TEST_F(OutputWriterTest, FlushThatMakesNoProgressFailsAndKeepsTheRestAtTheFront) {
  OutputWriter writer = scripted_writer();
  const auto bytes = pattern(5000);
  ASSERT_TRUE(writer.write_all(bytes));
  script = {{1200}, {0}};
  auto failed = writer.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::write_zero);
  EXPECT_EQ(failed.error().text, "failed to write the buffered data");
  // 5,000 less the 1,200 taken before the write that took nothing.
  EXPECT_EQ(writer.buffered(), 3800u);

  ASSERT_TRUE(writer.flush());  // resumes where the failed one stopped
  EXPECT_EQ(writer.buffered(), 0u);
  // Equality shows that the resumed flush neither repeated the first 1,200 bytes nor skipped any.
  EXPECT_EQ(sink, text(bytes));
}

TEST_F(OutputWriterTest, DirectWriteThatMakesNoProgressFails) {
  OutputWriter writer = scripted_writer();
  script = {{65'000}, {0}};
  auto failed = writer.write_all(pattern(65'536));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::write_zero);
  // The direct path words this failure differently from a flush.
  EXPECT_EQ(failed.error().text, "failed to write whole buffer");
}

TEST_F(OutputWriterTest, SystemFailuresCarryTheirText) {
  OutputWriter writer = scripted_writer();
  ASSERT_TRUE(writer.write_all(pattern(10)));
  script = {{0, ENOSPC}};
  auto flushed = writer.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, IoErrorKind::system);
  EXPECT_EQ(flushed.error().os_error, ENOSPC);
  EXPECT_EQ(flushed.error().text, "No space left on device (os error 28)");
  // Nothing was taken, so all 10 bytes stay held for a later attempt.
  EXPECT_EQ(writer.buffered(), 10u);

  // A chunk that needs the full buffer flushed first reports that failure.
  script = {{0, ENOSPC}};
  // 10 held + 65,530 = 65,540, four more than fit.
  EXPECT_EQ(writer.write_all(pattern(65'530)).error().text, "No space left on device (os error 28)");
  script = {{0, EIO}};
  // A chunk this large would go direct, but the 10 held bytes must precede it, so their flush
  // meets the error.
  EXPECT_EQ(writer.write_all(pattern(65'536)).error().text, "Input/output error (os error 5)");
}

TEST_F(OutputWriterTest, LendsItsRoomAndFlushesToMakeEnough) {
  OutputWriter writer = scripted_writer();
  ASSERT_TRUE(writer.write_all(pattern(10)));
  auto room = writer.lend(100);
  ASSERT_TRUE(room);
  // The loan is all the free room, not just the 100 asked for.
  EXPECT_EQ(room->size(), OutputWriter::kCapacity - 10);
  const auto lent = pattern(5, 1);
  std::copy(lent.begin(), lent.end(), room->begin());
  // Only committed bytes count as held: 10 + 5, whatever the size of the loan.
  writer.commit(lent.size());
  EXPECT_EQ(writer.buffered(), 15u);
  EXPECT_TRUE(offered.empty());

  // Less room than asked for: what is held goes out first.
  room = writer.lend(OutputWriter::kCapacity - 10);
  ASSERT_TRUE(room);
  // With 15 held, the free room is 5 short of the request, so the flush empties the buffer and all
  // of it is lent.
  EXPECT_EQ(room->size(), OutputWriter::kCapacity);
  EXPECT_EQ(sink, text(pattern(10)) + text(lent));
  // A request no flush could satisfy yields an empty span, not an error.
  EXPECT_TRUE(writer.lend(OutputWriter::kCapacity + 1)->empty());

  // A flush that fails is the lend's failure.
  writer.commit(OutputWriter::kCapacity - 1);
  // The commit left one byte free, so a loan of 2 has to flush.
  script = {{0, ENOSPC}};
  EXPECT_EQ(writer.lend(2).error().text, "No space left on device (os error 28)");
  writer.close();
  EXPECT_TRUE(writer.lend(1)->empty());
}

TEST_F(OutputWriterTest, CloseIgnoresAFailingFlush) {
  OutputWriter writer = scripted_writer();
  ASSERT_TRUE(writer.write_all(pattern(10)));
  script = {{0, ENOSPC}};
  writer.close();
  // One attempt at the 10 bytes, and no retry after the failure.
  EXPECT_EQ(offered, std::vector<std::size_t>{10});
  writer.close();  // closing again does nothing
  EXPECT_EQ(offered.size(), 1u);
}

}  // namespace
}  // namespace bindelta
