/*
 * Reads a FIFO, plain files, a /proc file, a directory and a missing path through read_input_file,
 * and checks the bytes or the error text. The last test keeps the returned inputs and asks
 * still_unchanged about them after the path was renamed over, appended to or given another
 * modification time. Each test has its own temporary directory, made and removed by the fixture.
 */
#include "files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bindelta {
namespace {

namespace fs = std::filesystem;

class InputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bindelta-inputs-XXXXXX";
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array, and dir_
    // can take the name only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = (dir_ / name).string();
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  fs::path dir_;
};

std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST_F(InputFilesTest, ReadsEveryKindOfFileToItsEnd) {
  // Several chunks, so that more than one reader takes part, and a ragged end.
  std::string large((std::size_t{20} << 20) + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 2654435761U >> 13);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the write needs its own thread.
  // The join precedes the first ASSERT after it: returning early with a joinable thread would
  // terminate the process.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "through a pipe"; });
  auto piped = read_input_file(fifo);
  writer.join();
  ASSERT_TRUE(piped) << piped.error().text;
  EXPECT_EQ(as_text(piped->bytes()), "through a pipe");
  EXPECT_FALSE(piped->identity.regular);

  for (const std::string& content : {large, std::string()}) {
    for (const unsigned readers : {1U, kMaxReaders}) {
      auto input = read_input_file(write("file", content), EISDIR, nullptr, readers);
      ASSERT_TRUE(input) << input.error().text;
      // Compared as a bool, so that a mismatch does not print 20 MiB.
      EXPECT_TRUE(as_text(input->bytes()) == content) << content.size() << " bytes, " << readers << " readers";
    }
  }
  // /proc reports no size; its bytes are there all the same.
  auto status = read_input_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_NE(as_text(status->bytes()).find("Umask:"), std::string::npos);
}

TEST_F(InputFilesTest, DirectoriesAndMissingFilesFailWithTheirTexts) {
  EXPECT_EQ(read_input_file(dir_.string()).error().text, "Is a directory (os error 21)");
  // The second argument picks the errno reported for a directory: ENODEV gives 19 where the call
  // above gave 21.
  EXPECT_EQ(read_input_file(dir_.string(), ENODEV).error().text, "No such device (os error 19)");
  EXPECT_EQ(read_input_file((dir_ / "missing").string()).error().text, "No such file or directory (os error 2)");
}

TEST_F(InputFilesTest, AChangeInPlaceIsSeenAndAReplacementIsNot) {
  const std::string file = write("file", "first content");
  auto input = read_input_file(file);
  ASSERT_TRUE(input);
  EXPECT_TRUE(still_unchanged(*input));
  // Renamed over: the bytes read are still the file that was read.
  const std::string other = write("other", "another file");
  ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
  EXPECT_TRUE(still_unchanged(*input));

  auto second = read_input_file(file);
  ASSERT_TRUE(second);
  // The temporary stream closes at the end of this statement, so the file has grown from 12 to 13
  // bytes before the check.
  std::ofstream(file, std::ios::binary | std::ios::app) << "!";
  const auto changed = still_unchanged(*second);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, IoErrorKind::input_changed);

  // The same size, only a new modification time.
  auto third = read_input_file(file);
  ASSERT_TRUE(third);
  // UTIME_OMIT leaves the access time alone; the second element sets the modification time to
  // 12345 seconds after the epoch.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(still_unchanged(*third));
}

}  // namespace
}  // namespace bindelta
