// Where rebuilt bytes and patches go: a file being written, or memory.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "files/output_writer.h"

namespace bindelta {

namespace texts {
inline constexpr std::string_view kResultTooLarge = "The result does not fit in a Buffer: it is larger than ";
}  // namespace texts

// The bytes on their way into a file.
class WriterSink final : public ByteSink {
 public:
  explicit WriterSink(OutputWriter& writer) noexcept : writer_(writer) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override { return writer_.write_all(bytes); }

 private:
  OutputWriter& writer_;
};

// "The result does not fit in a Buffer: it is larger than <limit> bytes".
[[nodiscard]] IoError result_too_large(std::uint64_t limit) noexcept;

// Collects the bytes in memory, up to `limit` of them; more fails with
// result_too_large.
class MemorySink final : public ByteSink {
 public:
  MemorySink(ByteBuffer& buffer, std::uint64_t limit) noexcept : buffer_(buffer), limit_(limit) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    if (bytes.size() > limit_ - buffer_.size()) return std::unexpected(result_too_large(limit_));
    return buffer_.append(bytes);
  }

 private:
  ByteBuffer& buffer_;
  std::uint64_t limit_;
};

}  // namespace bindelta
