/*
 * Memory comes from the C allocator, so a block can be enlarged with its bytes kept and a failure
 * is a returned status. Appending grows the buffer until the bytes fit, and each growth goes
 * through `reserve`, which leaves the buffer as it was when it fails.
 */
#include "files/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace bindelta {

void prefer_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  // The start is rounded up and the end down: 6 MiB at address 3 MiB gives [4 MiB, 8 MiB). A block
  // without a whole huge page gives end <= begin and no call.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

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
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) return std::unexpected(out_of_memory_error());
  (void)data_.release();
  // `realloc` has already disposed of the old block, so ownership is released first; resetting
  // directly would free it twice.
  data_.reset(static_cast<std::uint8_t*>(grown));
  capacity_ = capacity;
  return {};
}

IoStatus ByteBuffer::grow() noexcept {
  // Capacity 0 becomes 32, then 64, 128; near SIZE_MAX the sum may wrap, but the maximum then
  // picks `doubled`.
  const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
  return reserve(std::max(doubled, capacity_ + 32));
}

IoStatus ByteBuffer::append(std::span<const std::uint8_t> bytes) noexcept {
  while (capacity_ - size_ < bytes.size()) {
    BD_RETURN_IF_ERROR(grow());
  }
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

}  // namespace bindelta
