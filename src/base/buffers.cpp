/*
 * Moves, grows and fills a malloc-family block whose ownership stays in data_, with append going
 * through grow and grow through reserve.
 */
#include "base/buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace bindelta {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

IoStatus ByteBuffer::reserve(std::size_t capacity) noexcept {
  if (capacity <= capacity_) return {};
  if (capacity > memory_limit()) return std::unexpected(out_of_memory_error());
  // On failure the old block stays owned by data_, bytes intact; on success realloc has already
  // disposed of it, so data_ must let go without freeing.
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) return std::unexpected(out_of_memory_error());
  (void)data_.release();
  data_.reset(static_cast<std::uint8_t*>(grown));
  capacity_ = capacity;
  return {};
}

IoStatus ByteBuffer::grow() noexcept {
  const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
  // The 32-byte step gets an empty buffer started: 0, 32, 64, 128.
  return reserve(std::max(doubled, capacity_ + 32));
}

IoStatus ByteBuffer::append(std::span<const std::uint8_t> bytes) noexcept {
  // Subtracting cannot wrap, as size_ never exceeds capacity_, whereas size_ + bytes.size() could.
  while (capacity_ - size_ < bytes.size()) {
    BD_RETURN_IF_ERROR(grow());
  }
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

}  // namespace bindelta
