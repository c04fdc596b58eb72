// Replays, through the fuzz targets' own checks, every seed input
// (fuzz/corpus/<target>/) and every input that once made a fuzz target fail
// (fuzz/regressions/<target>/), so that a fixed fault stays fixed without a
// fuzzing run. A missing or empty folder fails: a replay of nothing proves
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/control_stream.h"
#include "support/fuzz_checks.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

struct Target {
  std::string name;
  std::string (*check)(std::span<const std::uint8_t>);
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const Target kTargets[] = {
    {"fuzz_apply_patch", support::check_apply_patch},
    {"fuzz_patch_file", support::check_patch_file},
    {"fuzz_round_trip", support::check_round_trip},
    {"fuzz_memory_operations", support::check_memory_operations},
    {"fuzz_code_transform", support::check_code_transform},
    {"fuzz_split_patch", support::check_split_patch},
};

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns how many inputs it replayed.
std::size_t replay(const Target& target, const fs::path& dir) {
  if (!fs::is_directory(dir)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(target.check(file_bytes(entry.path())), "") << entry.path();
    ++count;
  }
  return count;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, SeedsPassTheirTargetsCheck) {
  const fs::path dir = kFuzzDir / "corpus" / GetParam().name;
  EXPECT_GT(replay(GetParam(), dir), 0u) << "no seeds in " << dir;
}

TEST_P(FuzzInputs, RegressionsStayFixed) {
  const fs::path dir = kFuzzDir / "regressions" / GetParam().name;
  EXPECT_GT(replay(GetParam(), dir), 0u) << "no regression inputs in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return info.param.name; });

// The wrapped-stream mode appends an entry copying 2 MiB in RLE blocks. An
// entry after a last seek beyond the old bytes fails, however little it
// reads from them, so the copy does too; within the old bytes it applies.
TEST(MemoryOperationsCheck, ACopyAppendedAfterTheLastSeekIsAppliedAsTheReferenceApplies) {
  const support::Bytes old = support::bytes_of("abcd");
  // Mode bit 4 appends the copy; bits 2-3 choose no trailer (0) or a true one (1).
  for (const std::uint8_t mode : {0x11, 0x15}) {
    for (const std::int64_t seek : {-2, 2, 3, 10}) {
      support::Bytes input{mode, 0, 0xff, static_cast<std::uint8_t>(old.size()), 0};
      input = support::joined(std::move(input), old);
      input = support::joined(std::move(input), support::ControlStream().entry(2, 1, seek).zeros(2).data("x").bytes());
      EXPECT_EQ(support::check_memory_operations(input), "") << "mode " << int{mode} << ", seek " << seek;
    }
  }
}

}  // namespace
}  // namespace bindelta
