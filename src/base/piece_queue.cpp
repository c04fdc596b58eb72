/*
 * Hands a stream from one thread to another as copied pieces under one mutex. push reports when
 * too much waits, and the read that drains the queue below the bound tells the listener.
 */
#include "base/piece_queue.h"

#include <algorithm>
#include <new>
#include <utility>

namespace bindelta {

IoResult<bool> PieceQueue::push(std::span<const std::uint8_t> piece) noexcept {
  if (piece.empty()) return true;
  ByteBuffer copy;
  // Copied before locking, so that the allocation does not hold up the reader.
  BD_RETURN_IF_ERROR(copy.append(piece));
  std::lock_guard lock(mutex_);
  try {
    pieces_.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
  waiting_ += piece.size();
  // The piece is queued even when the answer is false: 10 bytes below kRoom, a piece of 30 leaves
  // 20 over, and reading 21 makes room again.
  full_ = waiting_ >= kRoom;
  arrived_.notify_one();
  return !full_;
}

void PieceQueue::finish() noexcept {
  std::lock_guard lock(mutex_);
  finished_ = true;
  arrived_.notify_one();
}

void PieceQueue::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_one();
}

IoResult<std::size_t> PieceQueue::read(std::span<std::uint8_t> destination) noexcept {
  bool room = false;
  std::size_t count = 0;
  {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return closed_ || finished_ || !pieces_.empty(); });
    // A close wins over pieces still waiting; a finished, empty queue goes on to return 0.
    if (closed_) return std::unexpected(cancelled_error());
    while (!pieces_.empty() && count < destination.size()) {
      const std::span<const std::uint8_t> left = pieces_.front().bytes().subspan(front_read_);
      const std::size_t taken = std::min(left.size(), destination.size() - count);
      std::copy_n(left.begin(), taken, destination.begin() + static_cast<std::ptrdiff_t>(count));
      count += taken;
      front_read_ += taken;
      if (front_read_ == pieces_.front().size()) {
        pieces_.pop_front();
        front_read_ = 0;
      }
    }
    waiting_ -= count;
    if (full_ && waiting_ < kRoom) {
      full_ = false;
      room = true;
    }
  }
  // Called with the mutex released, so that the listener may push without deadlock.
  if (room && listener_ != nullptr) listener_->on_room();
  return count;
}

}  // namespace bindelta
