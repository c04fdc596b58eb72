// An operation asks for everything it is about to take at once, against
// what the process may still take (memory_available), so that it fails with
// "out of memory" up front instead of being killed by the kernel half way.
// The limit is lowered through the test seam to a little above what this
// process holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_limit.h"
#include "control/task_control.h"
#include "diff/difference_search.h"
#include "diff/patch_writer.h"
#include "files/file_access.h"
#include "files/input_file.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"
#include "operations/verify_operation.h"
#include "patch/patch_stream_reader.h"
#include "support/temp_dir.h"

namespace bindelta {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string sample(std::size_t size, unsigned salt) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242U ^ salt;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class MemoryBoundTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override { limit_memory_for_testing(0); }
  support::TempDir dir_;
};

TEST_F(MemoryBoundTest, ADiffThatWouldPassTheLimitFailsBeforeItSorts) {
  const std::string old = sample(4 * kMiB, 1);
  std::string next = old;
  next[next.size() / 2] ^= 1;
  const std::string old_path = dir_.write("old", old);
  const std::string new_path = dir_.write("new", next);
  const std::uint64_t needed = search_memory(old.size(), next.size()) + compression_memory({}, next.size());
  // Room for both inputs as they are read, and half of what the diff needs besides.
  limit_memory_for_testing(memory_in_use() + old.size() + next.size() + needed / 2);
  TaskControl control;
  auto refused = diff_files(old_path, new_path, dir_.path("patch"), {}, &control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "out of memory");
  EXPECT_FALSE(control.has_begun(Phase::sorting));
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"new", "old"}));
  auto in_memory = diff_bytes(as_bytes(old), nullptr, as_bytes(next), {}, ~std::uint64_t{0});
  ASSERT_FALSE(in_memory);
  EXPECT_EQ(in_memory.error().reason, "out of memory");

  limit_memory_for_testing(memory_in_use() + old.size() + next.size() + 2 * needed);
  EXPECT_TRUE(diff_files(old_path, new_path, dir_.path("patch"), {}, &control));
}

TEST_F(MemoryBoundTest, AnInputLargerThanWhatIsLeftIsNotRead) {
  const std::string path = dir_.write("input", sample(16 * kMiB, 2));
  // The one buffer would fit below the limit, but not beside what is held.
  limit_memory_for_testing(memory_in_use() + 12 * kMiB);
  ASSERT_LE(16 * kMiB, memory_limit());
  auto read = read_input_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "out of memory");
}

// An old file that would take more than a quarter of what is left is read
// where the patch points, never whole: here reading it whole would fail.
TEST_F(MemoryBoundTest, AnOldFileLargerThanWhatIsLeftIsReadInPlace) {
  const std::string old = sample(8 * kMiB, 4);
  std::string next = old;
  for (std::size_t at = 0; at < next.size(); at += 4099) next[at] ^= 1;
  const std::string old_path = dir_.write("old", old);
  const std::string new_path = dir_.write("new", next);
  const std::string patch_path = dir_.path("patch");
  ASSERT_TRUE(diff_files(old_path, new_path, patch_path));
  limit_memory_for_testing(memory_in_use() + 7 * kMiB);
  ASSERT_FALSE(read_input_file(old_path));
  auto patched = patch_files(old_path, dir_.path("rebuilt"), patch_path);
  ASSERT_TRUE(patched) << patched.error().reason;
  auto verified = verify_patch(old_path, new_path, patch_path);
  ASSERT_TRUE(verified) << verified.error().reason;
  EXPECT_TRUE(*verified);
  limit_memory_for_testing(0);
  auto rebuilt = read_input_file(dir_.path("rebuilt"));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(std::ranges::equal(rebuilt->bytes(), as_bytes(next)));
}

// A patch that is not a regular file is held in memory before it is
// decoded; an endless one is taken only as far as the memory left beside
// the old file and the decoder.
TEST_F(MemoryBoundTest, AnEndlessPatchFromAPipeIsHeldOnlyUpToTheMemoryLeft) {
  const std::string old_path = dir_.write("old", sample(kMiB, 3));
  const std::string fifo = dir_.path("patch");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction ignore{};
  struct sigaction previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  constexpr std::size_t kRoom = 16 * kMiB;
  limit_memory_for_testing(memory_in_use() + kMiB + decoding_memory() + kRoom);
  std::atomic<std::uint64_t> pumped{0};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::vector<char> zeros(64 << 10);
    for (ssize_t count; (count = ::write(fd, zeros.data(), zeros.size())) > 0;) pumped += count;
    ::close(fd);
  });
  auto refused = patch_files(old_path, dir_.path("new"), fifo);
  writer.join();
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "out of memory");
  // What the pipe itself still held when the reader gave up is not spooled.
  EXPECT_LE(pumped.load(), kRoom + 2 * kMiB);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"old", "patch"}));
}

}  // namespace
}  // namespace bindelta
