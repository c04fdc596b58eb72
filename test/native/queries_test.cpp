/*
 * Checks the queries on files: compression ratio, access check, file size and patch info. The
 * ratio arithmetic runs over a table of sizes, while the other tests use real paths, mostly inside
 * a temporary directory that the fixture makes anew for every test. Failures are compared as whole
 * strings, so rewording a reason in the queries breaks these tests.
 */
#include "operations/queries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "support/temp_dir.h"

namespace bindelta {
namespace {

struct RatioCase {
  std::uint64_t old_size;
  std::uint64_t new_size;
  std::uint64_t patch_size;
  double ratio;
};

class CompressionRatioTest : public ::testing::TestWithParam<RatioCase> {};

TEST_P(CompressionRatioTest, DividesFirstThenScalesToPercent) {
  const RatioCase& c = GetParam();
  // The comparison is exact, with no tolerance, so the order of the floating-point steps counts:
  // 200 / (1000 + 3000) is 0.05, and times 100 that is 5.0.
  EXPECT_EQ(compression_ratio(c.old_size, c.new_size, c.patch_size), c.ratio);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// kMax + 1 wraps to 0 and gives 0.0, as two empty files do; kMax + 2 wraps to 1, so a patch of 1
// gives 100.0. The result is not capped either: 100 / (10 + 10) gives 500.0.
INSTANTIATE_TEST_SUITE_P(Cases, CompressionRatioTest,
                         ::testing::Values(RatioCase{1000, 3000, 200, 5.0}, RatioCase{100, 100, 50, 25.0},
                                           // Multiplying first would give 33.333333333333336.
                                           RatioCase{1, 2, 1, 33.33333333333333}, RatioCase{0, 0, 0, 0.0},
                                           RatioCase{0, 0, 77, 0.0}, RatioCase{10, 10, 100, 500.0},
                                           // The sum wraps modulo 2^64 before it is used.
                                           RatioCase{kMax, 1, 5, 0.0}, RatioCase{kMax, 2, 1, 100.0},
                                           RatioCase{std::uint64_t{1} << 40, std::uint64_t{1} << 40,
                                                     std::uint64_t{1} << 39, 25.0}));

class QueriesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string file(const std::string& name, std::size_t size) const {
    return temp_.write(name, std::string(size, 'x'));
  }

  support::TempDir temp_;
  // Must stay declared after temp_, since members are initialised in declaration order and this
  // one reads temp_.
  std::string dir_ = temp_.path();
};

TEST_F(QueriesTest, CompressionRatioStatsThePathsInOrderAndStopsAtTheFirstFailure) {
  const std::string old_path = file("old", 1000);
  const std::string new_path = file("new", 3000);
  const std::string patch_path = file("patch", 200);
  auto ratio = get_compression_ratio(old_path, new_path, patch_path);
  ASSERT_TRUE(ratio);
  EXPECT_EQ(ratio->old_size, 1000u);
  EXPECT_EQ(ratio->new_size, 3000u);
  EXPECT_EQ(ratio->patch_size, 200u);
  EXPECT_EQ(ratio->ratio, 5.0);

  const std::string missing = dir_ + "/missing";
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at "x".
  const std::string with_nul("x\0y", 3);
  // Both later paths are bad in different ways, so the reason shows which was tried first: the
  // missing new file, not the NUL in the patch path.
  auto new_first = get_compression_ratio(old_path, missing, with_nul);
  EXPECT_EQ(new_first.error().reason, "No such file or directory (os error 2)");
  EXPECT_EQ(get_compression_ratio(with_nul, missing, missing).error().reason,
            "file name contained an unexpected NUL byte");
  EXPECT_EQ(get_compression_ratio(old_path, new_path, missing).error().reason,
            "No such file or directory (os error 2)");
}

TEST_F(QueriesTest, FileAccessReasonsNameThePathOnlyForExistenceAndType) {
  const std::string readable = file("readable", 3);
  EXPECT_TRUE(check_file_access(readable));

  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(check_file_access(missing).error().reason, "File not found: " + missing);
  EXPECT_EQ(check_file_access("").error().reason, "File not found: ");
  EXPECT_EQ(check_file_access(dir_).error().reason, "Path is not a file: " + dir_);
  EXPECT_EQ(check_file_access("/dev/null").error().reason, "Path is not a file: /dev/null");

  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO without a writer would block here.
  EXPECT_EQ(check_file_access(fifo).error().reason, "Path is not a file: " + fifo);
}

TEST_F(QueriesTest, SizesComeFromStatWhateverThePathNames) {
  EXPECT_EQ(get_file_size(file("empty", 0)).value(), 0u);
  struct stat info{};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  // A directory's st_size depends on the file system, so the expected value is read with stat
  // instead of written down.
  EXPECT_EQ(get_file_size(dir_).value(), static_cast<std::uint64_t>(info.st_size));
  auto patch_info = get_patch_info(dir_);
  ASSERT_TRUE(patch_info);
  EXPECT_EQ(patch_info->size, static_cast<std::uint64_t>(info.st_size));
  EXPECT_TRUE(patch_info->compressed);
  EXPECT_EQ(get_patch_info(dir_ + "/missing").error().reason, "No such file or directory (os error 2)");

  const std::string sparse = file("sparse", 0);
  // This is 21,474,836,483, whose low 32 bits alone are 3, so a size cut to 32 bits would show.
  // Extending by truncate writes no data.
  const std::uint64_t big = (std::uint64_t{1} << 32) * 5 + 3;
  ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(big)), 0);
  EXPECT_EQ(get_file_size(sparse).value(), big);
}

}  // namespace
}  // namespace bindelta
