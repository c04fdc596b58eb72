// Replays, through the fuzz targets' own checks, every seed input and every
// input that once made a fuzz target fail (fuzz/regressions/<target>/), so
// that a fixed fault stays fixed without a fuzzing run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/checks.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

struct Target {
  std::string name;
  std::string (*check)(std::span<const std::uint8_t>);
};

const Target kTargets[] = {
    {"fuzz_apply_patch", fuzz::check_apply_patch},
    {"fuzz_patch_file", fuzz::check_patch_file},
    {"fuzz_round_trip", fuzz::check_round_trip},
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
    const std::vector<std::uint8_t> input = file_bytes(entry.path());
    EXPECT_EQ(target.check(input), "") << entry.path();
    ++count;
  }
  return count;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, SeedsPassTheirTargetsCheck) {
  EXPECT_GT(replay(GetParam(), kFuzzDir / "corpus" / GetParam().name), 0u) << "no seed corpus found";
}

TEST_P(FuzzInputs, RegressionsStayFixed) { replay(GetParam(), kFuzzDir / "regressions" / GetParam().name); }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return info.param.name; });

// The checks themselves must see faults, or a passing replay proves nothing.
TEST(FuzzChecks, ReferenceApplierFollowsTheFormat) {
  const std::vector<std::uint8_t> old{'a', 'b', 'c', 'd'};
  std::vector<std::uint8_t> stream(24, 0);
  stream[0] = 2;  // add_length 2
  stream[8] = 1;  // copy_length 1
  stream.insert(stream.end(), {1, 1, 'z'});
  const auto outcome = fuzz::reference_apply(old, stream);
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.output, (std::vector<std::uint8_t>{'b', 'c', 'z'}));
  stream.pop_back();
  EXPECT_EQ(fuzz::reference_apply(old, stream).text, texts::kUnexpectedEnd);
}

}  // namespace
}  // namespace bindelta
