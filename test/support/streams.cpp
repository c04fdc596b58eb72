/*
 * Test doubles that wrap or stand in for byte sources and sinks, plus a file descriptor over
 * memory. The sources keep running counts across reads, which decide when a read fails or a
 * cancellation is raised; the recording types append what passes through them so that a test can
 * look at it afterwards.
 */
#include "support/streams.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bindelta::support {

ExactBuffer::ExactBuffer(std::span<const std::uint8_t> bytes)
    : data_(std::make_unique<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
}

ScriptedSource::ScriptedSource(std::span<const std::uint8_t> bytes, std::size_t chunk, unsigned interrupt_every,
                               IoError interruption)
    : bytes_(bytes.begin(), bytes.end()),
      chunk_(chunk == 0 ? SIZE_MAX : chunk),
      interrupt_every_(interrupt_every),
      interruption_(std::move(interruption)) {}

IoResult<std::size_t> ScriptedSource::read(std::span<std::uint8_t> destination) noexcept {
  ++reads_;
  // Failed reads count too, so 3 fails reads 3, 6, 9 and 1 fails every read. The position stays
  // put, so a retry gets the bytes the failed read would have given.
  if (interrupt_every_ > 0 && reads_ % interrupt_every_ == 0) return std::unexpected(interruption_);
  // Once all bytes are handed out this is 0, which marks the end of the stream.
  const std::size_t count = std::min({destination.size(), chunk_, bytes_.size() - position_});
  if (count > 0) std::memcpy(destination.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

IoResult<std::size_t> CancellingSource::read(std::span<std::uint8_t> destination) noexcept {
  auto count = inner_.read(destination);
  if (count) {
    delivered_ += *count;
    // The read that reaches the threshold is still delivered whole: with `after` 10 and reads of
    // 8, the second one cancels and 6 bytes count as delivered after.
    if (delivered_ >= after_) control_.cancel();
  }
  return count;
}

IoResult<std::size_t> RecordingSource::read(std::span<std::uint8_t> destination) noexcept {
  auto count = inner_.read(destination);
  if (!count) {
    failure_ = count.error();
    failed_ = true;
  } else if (*count == 0) {
    ended_ = true;
  } else {
    delivered_.insert(delivered_.end(), destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  return count;
}

IoStatus RecordingSink::write_all(std::span<const std::uint8_t> bytes) noexcept {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  // Stores running totals, so writes of 3, 0 and 2 bytes give 3, 3, 5 and the empty write survives
  // as an empty piece.
  piece_ends_.push_back(bytes_.size());
  return {};
}

std::vector<Bytes> RecordingSink::pieces() const {
  std::vector<Bytes> pieces;
  std::size_t start = 0;
  for (const std::size_t end : piece_ends_) {
    pieces.emplace_back(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                        bytes_.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return pieces;
}

IoStatus FailingSink::write_all(std::span<const std::uint8_t>) noexcept {
  if (++writes_ > accepted_) return std::unexpected(failure_);
  return {};
}

IoResult<FileDescriptor> memory_file(std::span<const std::uint8_t> bytes) {
  FileDescriptor file(memfd_create("bindelta-test", MFD_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_error(errno));
  for (std::size_t written = 0; written < bytes.size();) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count <= 0) return std::unexpected(system_error(errno));
    written += static_cast<std::size_t>(count);
  }
  // Writing left the offset at the end, where a reader would find nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(system_error(errno));
  return file;
}

}  // namespace bindelta::support
