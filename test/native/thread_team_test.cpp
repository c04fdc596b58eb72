#include "control/thread_team.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace bindelta {
namespace {

// Runs of every size follow each other: each runs on exactly its first
// members, once each, and a barrier inside one waits for those alone, also
// when a member is slow to come (as on a busy machine).
TEST(ThreadTeam, EachRunHasItsMembersOnceAndItsBarrierWaitsForThem) {
  ThreadTeam team(4);
  ASSERT_GE(team.size(), 2U);
  for (int round = 0; round < 300; ++round) {
    const unsigned members = 1 + static_cast<unsigned>(round) % team.size();
    std::array<std::atomic<int>, 8> ran{};
    std::array<unsigned, 8> seen_by{};
    std::atomic<unsigned> after_sync{0};
    team.run(members, [&](unsigned member) {
      if (member == members - 1 && round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      ran[member].fetch_add(1, std::memory_order_relaxed);
      seen_by[member] = member + 1;
      team.sync();
      if (seen_by[(member + 1) % members] != 0) after_sync.fetch_add(1, std::memory_order_relaxed);
    });
    for (unsigned member = 0; member < 8; ++member) {
      ASSERT_EQ(ran[member].load(), member < members ? 1 : 0) << "round " << round << ", member " << member;
    }
    ASSERT_EQ(after_sync.load(), members) << "round " << round;
  }
}

}  // namespace
}  // namespace bindelta
