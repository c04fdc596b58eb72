#include "patch/frame_header.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace bindelta {

std::optional<FrameFacts> read_frame_header(std::span<const std::uint8_t> head) noexcept {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, head.data(), head.size()) != 0 || header.frameType != ZSTD_frame) {
    return std::nullopt;
  }
  FrameFacts facts;
  facts.checksum = header.checksumFlag != 0;
  return facts;
}

}  // namespace bindelta
