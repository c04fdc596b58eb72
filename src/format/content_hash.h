// The hash that a patch records of the files it joins: XXH3, 128 bits. It
// detects accidents and wrong files; it is no signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace bindelta {

// The canonical form: the 128-bit value big-endian, as the hash library
// prints it.
using ContentHash = std::array<std::uint8_t, 16>;

// 32 lowercase hexadecimal digits and a terminating zero.
using HashText = std::array<char, 33>;
[[nodiscard]] HashText hash_to_hex(const ContentHash& hash) noexcept;

class ContentHasher {
 public:
  ContentHasher() noexcept { XXH3_128bits_reset(&state_); }

  void update(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] ContentHash digest() const noexcept;
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

 private:
  XXH3_state_t state_;
  std::uint64_t size_ = 0;
};

[[nodiscard]] ContentHash hash_of(std::span<const std::uint8_t> bytes) noexcept;

// The 64-bit hash that seals the trailer record itself.
[[nodiscard]] std::uint64_t seal_of(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace bindelta
