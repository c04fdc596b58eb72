/*
 * Gathers small writes in one buffer of kCapacity bytes and passes large ones straight to the
 * descriptor. The first held_ bytes of the buffer are still to be written, and they go out before
 * anything written directly, so the output keeps its order. Both paths go through write_once,
 * which repeats a call interrupted by a signal.
 */
#include "files/output_writer.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace bindelta {

IoResult<OutputWriter> OutputWriter::open(FileDescriptor descriptor, WriteCall write_call) noexcept {
  ByteBuffer buffer;
  BD_RETURN_IF_ERROR(buffer.reserve(kCapacity));
  return OutputWriter(std::move(descriptor), std::move(buffer), write_call ? write_call : &write_some);
}

OutputWriter& OutputWriter::operator=(OutputWriter&& other) noexcept {
  if (this != &other) {
    // Writes out this writer's own held bytes before its descriptor is replaced.
    close();
    descriptor_ = std::move(other.descriptor_);
    buffer_ = std::move(other.buffer_);
    held_ = std::exchange(other.held_, 0);
    write_call_ = other.write_call_;
  }
  return *this;
}

IoResult<std::size_t> OutputWriter::write_once(std::span<const std::uint8_t> bytes) noexcept {
  for (;;) {
    auto count = write_call_(descriptor_, bytes);
    if (count || count.error().os_error != EINTR) return count;
  }
}

IoStatus OutputWriter::flush() noexcept {
  std::size_t written = 0;
  IoStatus outcome;
  while (written < held_) {
    auto count = write_once({buffer_.data() + written, held_ - written});
    if (!count) {
      outcome = std::unexpected(count.error());
      break;
    }
    // No progress and no error: trying again could loop forever.
    if (*count == 0) {
      outcome = std::unexpected(make_io_error(IoErrorKind::write_zero, texts::kFlushWriteZero));
      break;
    }
    written += *count;
  }
  // Whatever was written leaves the buffer, so a later flush resumes there.
  std::memmove(buffer_.data(), buffer_.data() + written, held_ - written);
  // If 60 of 100 held bytes went out before a failure, the other 40 now start the buffer.
  held_ -= written;
  return outcome;
}

IoStatus OutputWriter::write_direct(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    BD_TRY(count, write_once(bytes));
    if (*count == 0) return std::unexpected(make_io_error(IoErrorKind::write_zero, texts::kDirectWriteZero));
    bytes = bytes.subspan(*count);
  }
  return {};
}

void OutputWriter::buffer_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) std::memcpy(buffer_.data() + held_, bytes.data(), bytes.size());
  held_ += bytes.size();
}

IoStatus OutputWriter::write_all(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > kCapacity - held_) {
    BD_RETURN_IF_ERROR(flush());
  }
  if (bytes.size() < kCapacity) {
    buffer_bytes(bytes);
    return {};
  }
  // The buffer is empty here: with anything held, bytes of kCapacity or more cannot fit and were
  // preceded by a flush.
  return write_direct(bytes);
}

IoResult<std::span<std::uint8_t>> OutputWriter::lend(std::size_t minimum) noexcept {
  // An empty span, not an error, when the room cannot be had, as after close() has given up the
  // buffer.
  if (minimum > kCapacity || buffer_.capacity() < kCapacity) return std::span<std::uint8_t>();
  if (minimum > kCapacity - held_) BD_RETURN_IF_ERROR(flush());
  return std::span(buffer_.data() + held_, kCapacity - held_);
}

// A failure of this last flush is not reported; a caller that must know of it calls flush() first.
void OutputWriter::close() noexcept {
  if (!descriptor_.is_open()) return;
  (void)flush();
  descriptor_.reset();
  buffer_ = ByteBuffer();
  held_ = 0;
}

}  // namespace bindelta
