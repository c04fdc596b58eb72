// The control stream of a patch: entries of a 24-byte control block (three
// little-endian 64-bit words, sign and magnitude) followed by `add_length`
// difference bytes and `copy_length` literal bytes. The whole stream is
// stored as one zstd frame and has no header of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bindelta {

inline constexpr std::size_t kControlBlockSize = 24;

struct ControlEntry {
  std::uint64_t add_length = 0;
  std::uint64_t copy_length = 0;
  std::int64_t seek = 0;

  friend bool operator==(const ControlEntry&, const ControlEntry&) = default;
};

using SignedWord = std::array<std::uint8_t, 8>;
using ControlBlock = std::array<std::uint8_t, kControlBlockSize>;

namespace detail {
constexpr void store_word(std::uint8_t* out, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
constexpr std::uint64_t load_word(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}
inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
}  // namespace detail

// Sign and magnitude: bit 63 is the sign, bits 0..62 the magnitude. Zero is
// always eight zero bytes.
[[nodiscard]] constexpr SignedWord encode_signed(std::int64_t value) noexcept {
  SignedWord word{};
  const std::uint64_t magnitude =
      value < 0 ? (~static_cast<std::uint64_t>(value) + 1) : static_cast<std::uint64_t>(value);
  detail::store_word(word.data(), value < 0 ? (magnitude | detail::kSignBit) : magnitude);
  return word;
}

// A word with only bit 63 set decodes to 0.
[[nodiscard]] constexpr std::int64_t decode_signed(const std::uint8_t* word) noexcept {
  const std::uint64_t raw = detail::load_word(word);
  const auto magnitude = static_cast<std::int64_t>(raw & ~detail::kSignBit);
  return (raw & detail::kSignBit) ? -magnitude : magnitude;
}

[[nodiscard]] constexpr ControlBlock encode_control(const ControlEntry& entry) noexcept {
  ControlBlock block{};
  detail::store_word(block.data(), entry.add_length);
  detail::store_word(block.data() + 8, entry.copy_length);
  const SignedWord seek = encode_signed(entry.seek);
  for (std::size_t i = 0; i < seek.size(); ++i) block[16 + i] = seek[i];
  return block;
}

// The lengths are plain unsigned words: a set bit 63 means a huge length,
// never a negative one.
[[nodiscard]] constexpr ControlEntry decode_control(const std::uint8_t* block) noexcept {
  return ControlEntry{detail::load_word(block), detail::load_word(block + 8), decode_signed(block + 16)};
}

}  // namespace bindelta
