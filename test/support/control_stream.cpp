/*
 * Builds control streams in memory for tests: each builder call appends its bytes to one buffer
 * and returns the same stream, so calls chain and their order is the byte order.
 */
#include "support/control_stream.h"

namespace bindelta::support {

ControlBlock raw_control_block(std::uint64_t add, std::uint64_t copy, std::uint64_t seek_word) {
  ControlBlock block = encode_control({add, copy, static_cast<std::int64_t>(seek_word & ~kSignBit)});
  // The encoder takes a signed number, which has no minus zero, so the magnitude goes through it
  // alone and the sign is set afterwards in the top bit of the block's last byte.
  if ((seek_word & kSignBit) != 0) block[kControlBlockSize - 1] |= 0x80;
  return block;
}

ControlStream& ControlStream::entry(std::uint64_t add, std::uint64_t copy, std::int64_t seek) {
  return data(encode_control({add, copy, seek}));
}

ControlStream& ControlStream::raw(std::uint64_t add, std::uint64_t copy, std::uint64_t seek_word) {
  return data(raw_control_block(add, copy, seek_word));
}

ControlStream& ControlStream::data(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

ControlStream& ControlStream::data(std::string_view text) { return data(bytes_of(text)); }

ControlStream& ControlStream::zeros(std::size_t count) { return data(Bytes(count, 0)); }

ControlStream& ControlStream::cut(std::size_t length) {
  bytes_.resize(length);
  return *this;
}

ControlStream worked_example() { return ControlStream().entry(0, 2, 0).data("XX").entry(16, 0, -16).zeros(16); }

}  // namespace bindelta::support
