// Eight bytes at a time: unaligned loads in the machine's order and the
// counting of equal bytes in two words, for the comparison loops of the
// search. first_difference reads the lowest set bit as the first byte in
// memory, which holds on little-endian machines only.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace bindelta {

static_assert(std::endian::native == std::endian::little, "the word loops read bytes in little-endian order");

[[nodiscard]] inline std::uint64_t load_word(const std::uint8_t* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Index of the first differing byte of two words whose XOR is `difference`
// (non-zero), in memory order.
[[nodiscard]] inline unsigned first_difference(std::uint64_t difference) noexcept {
  return static_cast<unsigned>(__builtin_ctzll(difference)) / 8;
}

// How many of the eight bytes are zero.
[[nodiscard]] inline std::uint64_t zero_byte_count(std::uint64_t word) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  // The top bit of each byte becomes "this byte is non-zero".
  const std::uint64_t non_zero = ((word & kLow7) + kLow7) | word;
  const std::uint64_t marks = (non_zero >> 7) & kOnes;
  return 8 - ((marks * kOnes) >> 56);
}

// The number of i in [0, length) with a[i] == b[i].
[[nodiscard]] inline std::uint64_t equal_byte_count(const std::uint8_t* a, const std::uint8_t* b,
                                                    std::uint64_t length) noexcept {
  std::uint64_t count = 0;
  std::uint64_t i = 0;
  for (; length - i >= 8; i += 8) count += zero_byte_count(load_word(a + i) ^ load_word(b + i));
  for (; i < length; ++i) count += a[i] == b[i] ? 1 : 0;
  return count;
}

}  // namespace bindelta
