// Where the patch engine finds the old bytes that an entry's add range
// names: in memory (the buffer forms, and inputs that are no regular file),
// or read from the old file where the patch points (files/old_file_window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/errors.h"

namespace bindelta {

class OldBytes {
 public:
  virtual ~OldBytes() = default;

  // How many old bytes there are: [0, size()).
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;

  // Between 1 and `most` old bytes from `offset` on, valid until the next
  // call. "unexpected end of file" when [offset, offset + most) does not lie
  // in [0, size()) or `most` is 0: callers check their ranges first, this
  // is the last guard. A source that reads a file fails with kind
  // input_changed when the file holds fewer bytes than it had.
  [[nodiscard]] virtual IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset,
                                                                     std::size_t most) noexcept = 0;

 protected:
  OldBytes() = default;
  OldBytes(const OldBytes&) = default;
  OldBytes& operator=(const OldBytes&) = default;

  // Whether [offset, offset + most) is a non-empty range inside [0, size).
  [[nodiscard]] static bool holds(std::uint64_t size, std::uint64_t offset, std::size_t most) noexcept {
    return most > 0 && offset <= size && most <= size - offset;
  }
};

// Old bytes held in memory: every view is one piece.
class SpanOldBytes final : public OldBytes {
 public:
  SpanOldBytes() = default;
  explicit SpanOldBytes(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t most) noexcept override {
    if (!holds(bytes_.size(), offset, most)) return std::unexpected(unexpected_end_error());
    return bytes_.subspan(static_cast<std::size_t>(offset), most);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace bindelta
