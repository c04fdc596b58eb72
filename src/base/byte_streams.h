// The two ends of a control stream: the diff engine writes one into a
// ByteSink, the patch engine reads one from a ByteSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/errors.h"

namespace bindelta {

// Where a control stream, a patch or rebuilt bytes go. write_all takes
// every byte or fails; an empty span is a no-op.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept = 0;

  // A sink that buffers may lend the free room of its buffer, at least
  // `minimum` bytes, for a producer to write into in place and hand over
  // with commit(): that spares the copy write_all would make of a buffer of
  // the producer's own. Empty when the sink lends none (the default). No
  // other call may come between lend and its commit.
  [[nodiscard]] virtual IoResult<std::span<std::uint8_t>> lend(std::size_t /*minimum*/) noexcept {
    return std::span<std::uint8_t>();
  }
  // Takes the first `count` bytes of the room lend gave.
  virtual void commit(std::size_t /*count*/) noexcept {}

 protected:
  ByteSink() = default;
  ByteSink(const ByteSink&) = default;
  ByteSink& operator=(const ByteSink&) = default;
};

// A forward-only stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Delivers up to destination.size() bytes into a non-empty destination
  // and returns their number; 0 means the end of the stream. A system error
  // with os_error EINTR may be retried.
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept = 0;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

}  // namespace bindelta
