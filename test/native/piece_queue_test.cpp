#include "base/piece_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/bytes.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::random_bytes;

class CountingListener final : public RoomListener {
 public:
  void on_room() noexcept override { ++calls; }
  std::atomic<int> calls{0};
};

// What a writer pushes comes out in order to a reader on another thread,
// whatever the sizes on either side; room is told once for each time push
// said there was none.
TEST(PieceQueue, DeliversThePiecesInOrderAndTellsOfRoom) {
  const Bytes all = random_bytes(5 * PieceQueue::kRoom, 3);
  CountingListener listener;
  PieceQueue queue(&listener);
  Bytes read;
  // The reader starts once the queue was full, so that room is told at least once.
  std::atomic<bool> started{false};
  std::thread reader([&] {
    while (!started) std::this_thread::yield();
    Bytes buffer(70000);
    for (;;) {
      auto count = queue.read(buffer);
      ASSERT_TRUE(count);
      if (*count == 0) return;
      read.insert(read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
    }
  });
  int full = 0;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t size = std::min<std::size_t>(all.size() - at, 1 + (at % 300000));
    auto room = queue.push(std::span(all).subspan(at, size));
    ASSERT_TRUE(room);
    if (!*room) {
      ++full;
      started = true;
      while (listener.calls < full) std::this_thread::yield();
    }
    at += size;
  }
  started = true;
  queue.finish();
  reader.join();
  EXPECT_EQ(read, all);
  EXPECT_GT(full, 0);
  EXPECT_EQ(listener.calls, full);
}

// A reader that waits for bytes wakes when the queue is closed, and every
// read after fails as cancelled, also with bytes still waiting.
TEST(PieceQueue, CloseWakesAWaitingReader) {
  PieceQueue queue;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
  });
  Bytes buffer(16);
  auto waited = queue.read(buffer);
  closer.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, IoErrorKind::cancelled);
  ASSERT_TRUE(queue.push(random_bytes(10, 1)));
  auto later = queue.read(buffer);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, IoErrorKind::cancelled);
}

}  // namespace
}  // namespace bindelta
