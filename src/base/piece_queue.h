// PieceQueue: the bytes of a stream that one thread receives in pieces and
// another reads, with a bound on what waits between them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"

namespace bindelta {

// Told, on the reading thread, when a queue that was full has room again.
class RoomListener {
 public:
  virtual void on_room() noexcept = 0;

 protected:
  RoomListener() = default;
  ~RoomListener() = default;
  RoomListener(const RoomListener&) = default;
  RoomListener& operator=(const RoomListener&) = default;
};

// Pieces are copied in as they arrive (push), read in order as one stream
// (read, which waits for the next piece), and end where the writer says
// (finish) or fail once closed (close: "The operation was aborted"). The
// bytes waiting are bounded by the writer: push says whether there is room
// for more, and once it said not, the listener is told when there is.
class PieceQueue final : public ByteSource {
 public:
  // The bytes that may wait before push says there is no room.
  static constexpr std::size_t kRoom = std::size_t{1} << 20;

  explicit PieceQueue(RoomListener* listener = nullptr) noexcept : listener_(listener) {}

  // Writer: copies `piece` in; true while the bytes waiting are below
  // kRoom. "out of memory" when the copy cannot be had.
  [[nodiscard]] IoResult<bool> push(std::span<const std::uint8_t> piece) noexcept;
  // Writer: no more pieces follow; read returns 0 once the waiting bytes
  // are read.
  void finish() noexcept;
  // Either side: every read from now on fails as cancelled, at once.
  void close() noexcept;

  // Reader: waits for bytes, the end or the close.
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<ByteBuffer> pieces_;
  std::size_t front_read_ = 0;  // bytes of the front piece already read
  std::size_t waiting_ = 0;     // unread bytes of all pieces
  bool finished_ = false;
  bool closed_ = false;
  bool full_ = false;  // push said there is no room
  RoomListener* listener_;
};

}  // namespace bindelta
