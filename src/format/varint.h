// The variable-length integers of the second patch format: seven bits a
// byte, low bits first, the high bit set on every byte but the last (at
// most ten bytes for 64 bits); signed values zigzag-mapped first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"

namespace bindelta {

inline constexpr std::size_t kMaxVarintSize = 10;

[[nodiscard]] constexpr std::uint64_t zigzag(std::int64_t value) noexcept {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
[[nodiscard]] constexpr std::int64_t unzigzag(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// The encoding of `value` and its length.
struct VarintBytes {
  std::array<std::uint8_t, kMaxVarintSize> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return std::span(bytes).first(size); }
};
[[nodiscard]] constexpr VarintBytes encode_varint(std::uint64_t value) noexcept {
  VarintBytes out;
  while (value >= 0x80) {
    out.bytes[out.size++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out.bytes[out.size++] = static_cast<std::uint8_t>(value);
  return out;
}

[[nodiscard]] inline IoStatus append_varint(ByteBuffer& out, std::uint64_t value) noexcept {
  return out.append(encode_varint(value).span());
}

// Takes one varint a byte at a time: `feed` returns the value once its last
// byte came, nullopt while more are due; `overlong` tells a varint of more
// than ten bytes or above 2^64 - 1, which no writer makes.
class VarintReader {
 public:
  [[nodiscard]] constexpr std::optional<std::uint64_t> feed(std::uint8_t byte) noexcept {
    if (shift_ == 63 && byte > 1) overlong_ = true;
    if (shift_ < 64) value_ |= static_cast<std::uint64_t>(byte & 0x7F) << shift_;
    if ((byte & 0x80) == 0) {
      const std::uint64_t value = value_;
      value_ = 0;
      shift_ = 0;
      return value;
    }
    shift_ += 7;
    if (shift_ > 63) overlong_ = true;
    return std::nullopt;
  }
  [[nodiscard]] constexpr bool overlong() const noexcept { return overlong_; }
  [[nodiscard]] constexpr bool midway() const noexcept { return shift_ != 0; }

 private:
  std::uint64_t value_ = 0;
  unsigned shift_ = 0;
  bool overlong_ = false;
};

}  // namespace bindelta
