// The cgroup texts behind usable_cpu_count (files/cpu_count.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "files/cgroups.h"

namespace bindelta {
namespace {

TEST(CpuCount, ReadsTheCgroupFiles) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  // Quota over period, rounded up: 150000 / 100000 is 1.5, so 2 CPUs. A lone quota of 100000 gives
  // 1; "max", empty or unreadable text and a zero period give no count.
  for (const Case& c : {Case{"max 100000\n", std::nullopt}, Case{"200000 100000\n", 2U}, Case{"150000 100000", 2U},
                        Case{"50000 100000\n", 1U}, Case{"100000", 1U}, Case{"", std::nullopt},
                        Case{"garbage 100000", std::nullopt}, Case{"100000 0", std::nullopt}}) {
    EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << c.text;
  }
  EXPECT_EQ(cpus_of_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_of_quota(250000, 100000), 3U);

  // An empty controller name picks the "0::" line, and without one there is no path. Names in a
  // comma list match whole, so "cpuset" does not find "cpu".
  constexpr std::string_view kHybrid = "12:cpu,cpuacct:/docker/abc\n4:memory:/m\n0::/user.slice/session-2.scope\n";
  EXPECT_EQ(cgroup_of(kHybrid, {}), "/user.slice/session-2.scope");
  EXPECT_EQ(cgroup_of(kHybrid, "cpu"), "/docker/abc");
  EXPECT_EQ(cgroup_of(kHybrid, "cpuacct"), "/docker/abc");
  EXPECT_EQ(cgroup_of(kHybrid, "cpuset"), std::nullopt);
  EXPECT_EQ(cgroup_of("1:cpu:/a\n", {}), std::nullopt);
  EXPECT_EQ(cgroup_of("0::/\n", {}), "/");
}

}  // namespace
}  // namespace bindelta
