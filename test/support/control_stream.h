// Control streams built entry by entry on the format's own encoder
// (format/control_block.h), and raw blocks that no writer would produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "format/control_block.h"
#include "support/bytes.h"

namespace bindelta::support {

inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// A seek word of sign and magnitude: `magnitude` with bit 63 set.
constexpr std::uint64_t negative(std::uint64_t magnitude) { return magnitude | kSignBit; }

// A block of three raw words. The seek word is taken as it stands, so that
// a word of only the sign bit (minus zero) can be written too.
ControlBlock raw_control_block(std::uint64_t add, std::uint64_t copy, std::uint64_t seek_word);

class ControlStream {
 public:
  ControlStream& entry(std::uint64_t add, std::uint64_t copy, std::int64_t seek);
  ControlStream& raw(std::uint64_t add, std::uint64_t copy, std::uint64_t seek_word);
  ControlStream& data(std::span<const std::uint8_t> bytes);
  ControlStream& data(std::string_view text);
  ControlStream& zeros(std::size_t count);
  // Keeps only the first `length` bytes.
  ControlStream& cut(std::size_t length);
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The worked example: "XX" copied, then the 16 letters "a".."p" of the old
// bytes added to zeros; 66 bytes that rebuild "XXabcdefghijklmnop".
ControlStream worked_example();

}  // namespace bindelta::support
