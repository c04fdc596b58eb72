// What the first bytes of a patch say about its data frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace bindelta {

struct FrameFacts {
  bool checksum = false;  // the frame carries a content checksum
};

// The facts of the zstd frame at the start of `head` (18 bytes are always
// enough), or nullopt when `head` does not begin with a whole frame header.
[[nodiscard]] std::optional<FrameFacts> read_frame_header(std::span<const std::uint8_t> head) noexcept;

}  // namespace bindelta
