// Heap memory that reports exhaustion as an IoError instead of aborting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/errors.h"
#include "base/memory_limit.h"

namespace bindelta {

// Asks for huge pages for the whole 2 MiB pages of [data, data + bytes),
// before they are first touched: passes that touch a large array in random
// order otherwise miss the address translation cache nearly every time.
// Only advice; a refusal changes nothing. The platform layer gives it
// (files/huge_pages.cpp on Linux).
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

// Writes a zero into every 4 KiB page of [data, data + size), which must be
// zero already, so that the pages are faulted in now, on this thread:
// faults taken later by several threads at once contend for the same lock.
inline void touch_pages(void* data, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(data);
  for (std::size_t at = 0; at < size; at += 4096) {
    static_cast<volatile unsigned char*>(bytes)[at] = 0;
  }
}

struct FreeDeleter {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};

// A growable byte buffer: [0, size) holds bytes, [size, capacity) is free.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<std::uint8_t> free_space() noexcept { return {data_.get() + size_, capacity_ - size_}; }

  // Makes the capacity at least `capacity` in one step; "out of memory" when
  // that cannot be had.
  [[nodiscard]] IoStatus reserve(std::size_t capacity) noexcept;
  // Grows a full buffer geometrically, to max(2 x capacity, capacity + 32).
  [[nodiscard]] IoStatus grow() noexcept;
  [[nodiscard]] IoStatus append(std::span<const std::uint8_t> bytes) noexcept;
  // Marks `count` more bytes of the free space as held; count <= free space.
  void commit(std::size_t count) noexcept { size_ += count; }
  void clear() noexcept { size_ = 0; }

 private:
  std::unique_ptr<std::uint8_t, FreeDeleter> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A fixed-size, zero-filled array of trivially copyable elements.
template <class T>
class HeapArray {
 public:
  HeapArray() = default;

  // `count` elements, followed by `spare` more that belong to no index of
  // the array: room a writer of the array may use while it fills it.
  [[nodiscard]] static IoResult<HeapArray> zeroed(std::size_t count, std::size_t spare = 0) noexcept {
    HeapArray array;
    if (count == 0) return array;
    if (spare > memory_limit() / sizeof(T) || count > memory_limit() / sizeof(T) - spare) {
      return std::unexpected(out_of_memory_error());
    }
    array.data_.reset(static_cast<T*>(std::calloc(count + spare, sizeof(T))));
    if (!array.data_) return std::unexpected(out_of_memory_error());
    array.size_ = count;
    return array;
  }

  // Gives the spare elements back; the array's own are kept.
  void release_spare() noexcept {
    if (!data_) return;
    if (void* kept = std::realloc(data_.get(), size_ * sizeof(T))) {
      (void)data_.release();
      data_.reset(static_cast<T*>(kept));
    }
  }

  [[nodiscard]] T* data() noexcept { return data_.get(); }
  [[nodiscard]] const T* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t index) noexcept { return data_.get()[index]; }
  const T& operator[](std::size_t index) const noexcept { return data_.get()[index]; }
  [[nodiscard]] std::span<T> span() noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const T> span() const noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<T, FreeDeleter> data_;
  std::size_t size_ = 0;
};

}  // namespace bindelta
