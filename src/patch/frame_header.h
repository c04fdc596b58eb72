// The walk over a patch's frame and block headers: what its data frame
// says about itself, and where each frame ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/errors.h"

namespace bindelta {

struct FrameFacts {
  bool checksum = false;  // the frame carries a content checksum
};

// A patch's bytes by position, for the walk.
class PositionedBytes {
 public:
  virtual ~PositionedBytes() = default;
  // Fills `into` from `offset`; fewer bytes only where the patch ends.
  [[nodiscard]] virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) noexcept = 0;

 protected:
  PositionedBytes() = default;
  PositionedBytes(const PositionedBytes&) = default;
  PositionedBytes& operator=(const PositionedBytes&) = default;
};

struct FrameLayout {
  std::optional<FrameFacts> data;  // the first zstd frame's, skippable frames passed over
  bool stray_trailer = false;      // a trailer record that is not the patch's last bytes
  bool last_trailer = false;       // the frames lead to a record in the patch's last bytes
};

// A patch in memory, for the walk.
class SpanBytes final : public PositionedBytes {
 public:
  explicit SpanBytes(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) noexcept override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Walks the frames of a patch of `size` bytes from its start by their
// frame and block headers, decoding nothing, until the end, a trailer
// record, or bytes that are no frame. Reads the headers a few KiB at a
// time, so that even a patch of empty blocks is read about once. Fails
// only with the failure of `patch`.
[[nodiscard]] IoResult<FrameLayout> walk_frames(PositionedBytes& patch, std::uint64_t size) noexcept;

}  // namespace bindelta
