// The cgroup files behind memory_limit (files/memory_limit.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "files/cgroups.h"
#include "support/temp_dir.h"

namespace bindelta {
namespace {

namespace fs = std::filesystem;

TEST(MemoryLimit, TheCgroupLimitIsTheSmallestAlongThePath) {
  const support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path root_dir = dir.path();
  const auto put = [&](const std::string& relative, const std::string& content) {
    fs::create_directories((root_dir / relative).parent_path());
    std::ofstream(root_dir / relative) << content << "\n";
  };
  const std::string root = root_dir.string();
  // v2: the own cgroup sets none, its parent does; the root file is "max".
  put("memory.max", "max");
  put("app/memory.max", "1073741824");
  put("app/job/memory.max", "max");
  EXPECT_EQ(cgroup_memory_limit("0::/app/job\n", root), std::optional<std::uint64_t>(1073741824));
  // A container that sees its own cgroup as the root: only the root file is there.
  EXPECT_EQ(cgroup_memory_limit("0::/elsewhere/job\n", root), std::nullopt);
  put("unified/memory.max", "536870912");
  EXPECT_EQ(cgroup_memory_limit("0::/elsewhere/job\n", root), std::optional<std::uint64_t>(536870912));
  // v1: the memory controller's line, among others; the smallest of both hierarchies wins.
  put("memory/docker/abc/memory.limit_in_bytes", "268435456");
  put("memory/memory.limit_in_bytes", "9223372036854771712");
  EXPECT_EQ(cgroup_memory_limit("5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/app\n", root),
            std::optional<std::uint64_t>(268435456));
  EXPECT_EQ(cgroup_memory_limit("5:cpu:/docker/abc\n", root), std::nullopt);
  EXPECT_EQ(cgroup_memory_limit("", root), std::nullopt);
}

}  // namespace
}  // namespace bindelta
