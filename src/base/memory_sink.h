// The sink that collects bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"

namespace bindelta {

// "The result does not fit in a Buffer: it is larger than <limit> bytes".
[[nodiscard]] IoError result_too_large(std::uint64_t limit) noexcept;

// Appends the bytes to `buffer`, which grows only as they arrive, up to
// `limit` bytes in all; more fails with result_too_large.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(ByteBuffer& buffer, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) noexcept
      : buffer_(buffer), limit_(limit) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    if (bytes.size() > limit_ - buffer_.size()) return std::unexpected(result_too_large(limit_));
    return buffer_.append(bytes);
  }
  // Room within the limit, grown geometrically as append grows it.
  IoResult<std::span<std::uint8_t>> lend(std::size_t minimum) noexcept override;
  void commit(std::size_t count) noexcept override { buffer_.commit(count); }

 private:
  ByteBuffer& buffer_;
  std::uint64_t limit_;
};

}  // namespace bindelta
