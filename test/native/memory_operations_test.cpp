#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/thread_budget.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An xorshift generator, so the same size and salt give the same bytes on every run. Zero would be
// a fixed point, but the one-byte salt cannot clear the high bits of the seed.
Bytes sample(std::size_t size, std::uint8_t salt) {
  Bytes bytes(size);
  std::uint32_t state = 2463534242U ^ salt;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

ByteBuffer patch_between(const Bytes& old, const Bytes& next, bool integrity) {
  DiffSettings settings;
  settings.integrity = integrity;
  auto patch = diff_bytes(old, nullptr, next, settings, kNoLimit);
  EXPECT_TRUE(patch.has_value());
  return patch ? std::move(*patch) : ByteBuffer();
}

// The limit stands for buffer.constants.MAX_LENGTH, which no test can reach.
TEST(MemoryOperations, AResultBeyondTheLimitFailsAndOneAtItSucceeds) {
  const Bytes old = sample(50000, 1);
  Bytes next = old;
  next.resize(60000, 7);
  for (const bool integrity : {true, false}) {
    const ByteBuffer patch = patch_between(old, next, integrity);
    auto too_large = patch_bytes(old, patch.bytes(), next.size() - 1);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().reason, "The result does not fit in a Buffer: it is larger than 59999 bytes");
    auto rebuilt = patch_bytes(old, patch.bytes(), next.size());
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().reason;
    EXPECT_EQ(Bytes(rebuilt->bytes().begin(), rebuilt->bytes().end()), next);

    auto small_patch = diff_bytes(old, nullptr, next, {}, patch.size() - 1);
    ASSERT_FALSE(small_patch.has_value());
    EXPECT_TRUE(small_patch.error().reason.starts_with("The result does not fit in a Buffer"));
  }
}

// With a trailer the size is known up front: nothing is hashed or decoded,
// so a cancelled control is never even looked at.
TEST(MemoryOperations, ATrailerTooLargeFailsBeforeAnyWork) {
  const Bytes old = sample(20000, 2);
  const Bytes next = sample(30000, 3);
  const ByteBuffer patch = patch_between(old, next, true);
  TaskControl control;
  control.cancel();
  auto refused = patch_bytes(old, patch.bytes(), 100, &control);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().cancelled());
  EXPECT_EQ(refused.error().reason, "The result does not fit in a Buffer: it is larger than 100 bytes");
  auto cancelled = patch_bytes(old, patch.bytes(), kNoLimit, &control);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().cancelled());
  EXPECT_EQ(cancelled.error().reason, "The operation was aborted");
}

// A cancelled sort left to end on its own holds the diff's lease until it
// ends: its threads count against the process's budget while they run.
TEST(MemoryOperations, ASortLeftBehindHoldsTheLeaseUntilItEnds) {
  using namespace std::chrono_literals;
  ThreadBudget& budget = ThreadBudget::of_process();
  ASSERT_EQ(budget.free(), budget.total());
  const auto old = std::make_shared<const Bytes>(sample(std::size_t{64} << 20, 1));
  const Bytes next = sample(std::size_t{1} << 20, 2);
  TaskControl control;
  std::thread canceller([&] {
    while (!control.has_begun(Phase::sorting)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // past the start of the sort's own thread
    control.cancel();
  });
  auto patch = diff_bytes(*old, old, next, {}, kNoLimit, &control);
  canceller.join();
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().reason, "The operation was aborted");
  EXPECT_LT(budget.free(), budget.total());
  for (int wait = 0; wait < 12000 && budget.free() != budget.total(); ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget.free(), budget.total());
}

}  // namespace
}  // namespace bindelta
