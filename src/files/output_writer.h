// Buffered writing of an output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "files/file_access.h"

namespace bindelta {

// One write of some of `bytes` (write_some unless told); tests substitute
// one that fails on cue.
using WriteCall = IoResult<std::size_t> (*)(const FileDescriptor& descriptor, std::span<const std::uint8_t> bytes);

// Gathers small writes into write calls of up to kCapacity bytes; chunks
// of kCapacity bytes or more bypass the buffer. Lends the buffer's room, so
// that a producer can write into it in place. Owns its descriptor.
class OutputWriter final : public ByteSink {
 public:
  static constexpr std::size_t kCapacity = 65536;

  [[nodiscard]] static IoResult<OutputWriter> open(FileDescriptor descriptor, WriteCall write_call = nullptr) noexcept;
  OutputWriter(OutputWriter&&) noexcept = default;
  OutputWriter& operator=(OutputWriter&& other) noexcept;
  // Writes out what is still buffered, ignoring failures, and closes.
  ~OutputWriter() override { close(); }

  // Takes all of `bytes`.
  [[nodiscard]] IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;
  // The buffer's free room, flushed first when less than `minimum` is free;
  // none for a minimum above kCapacity or a closed writer.
  [[nodiscard]] IoResult<std::span<std::uint8_t>> lend(std::size_t minimum) noexcept override;
  void commit(std::size_t count) noexcept override { held_ += count; }
  // Writes out every buffered byte; on failure the unwritten rest stays
  // buffered, at the front.
  [[nodiscard]] IoStatus flush() noexcept;
  void close() noexcept;

  [[nodiscard]] std::size_t buffered() const noexcept { return held_; }
  [[nodiscard]] const FileDescriptor& descriptor() const noexcept { return descriptor_; }

 private:
  OutputWriter(FileDescriptor descriptor, ByteBuffer buffer, WriteCall write_call) noexcept
      : descriptor_(std::move(descriptor)), buffer_(std::move(buffer)), write_call_(write_call) {}
  [[nodiscard]] IoResult<std::size_t> write_once(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] IoStatus write_direct(std::span<const std::uint8_t> bytes) noexcept;
  void buffer_bytes(std::span<const std::uint8_t> bytes) noexcept;

  FileDescriptor descriptor_;
  ByteBuffer buffer_;
  std::size_t held_ = 0;
  WriteCall write_call_ = nullptr;
};

}  // namespace bindelta
