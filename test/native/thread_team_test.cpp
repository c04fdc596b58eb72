#include "diff/thread_team.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace bindelta {
namespace {

// Every part of a run in parts is done exactly once, whether its member
// comes in time or the caller takes it over, and runs of both kinds follow
// each other without a member taking part in the wrong one.
TEST(ThreadTeam, EveryPartOfARunIsDoneOnceWhoeverTakesIt) {
  ThreadTeam team(4);
  ASSERT_GE(team.size(), 2U);
  for (int round = 0; round < 300; ++round) {
    std::array<std::atomic<int>, 8> done{};
    team.run_parts([&](unsigned part) {
      // Now and then a member is slow to come, as on a busy machine.
      if (part == 1 + static_cast<unsigned>(round) % (team.size() - 1) && round % 3 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      done[part].fetch_add(1, std::memory_order_relaxed);
    });
    for (unsigned part = 0; part < team.size(); ++part) ASSERT_EQ(done[part].load(), 1) << "round " << round;
    std::array<unsigned, 8> seen_by{};
    std::atomic<unsigned> after_sync{0};
    team.run([&](unsigned member) {
      seen_by[member] = member + 1;
      team.sync();
      if (seen_by[(member + 1) % team.size()] != 0) after_sync.fetch_add(1, std::memory_order_relaxed);
    });
    ASSERT_EQ(after_sync.load(), team.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace bindelta
