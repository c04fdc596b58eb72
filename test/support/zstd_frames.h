// zstd frames for tests: made by libzstd as the diff makes them, or laid
// out by hand with a chosen window descriptor.
#pragma once

#include <cstdint>
#include <span>

#include "diff/patch_writer.h"
#include "support/bytes.h"

namespace bindelta::support {

struct FrameOptions {
  bool checksum = false;      // a content checksum after the last block
  bool declare_size = false;  // the content size in the frame header
  int level = CompressionSettings::kDefaultLevel;
};

// One frame of `content` from the streaming compressor; empty if libzstd
// fails. Without `declare_size` the header holds a window descriptor, as
// in the frames the diff writes.
Bytes zstd_frame(std::span<const std::uint8_t> content, FrameOptions options = {});

// A header without content size whose window descriptor asks for
// 2^window_log bytes, then `content` as one raw, last block.
Bytes raw_frame(unsigned window_log, std::span<const std::uint8_t> content);

// The same header, `head` as one raw block, then `blocks` RLE blocks of
// 2^window_log copies of `byte` each: a few bytes per block that decode to
// as much as the window holds.
Bytes rle_frame(unsigned window_log, std::span<const std::uint8_t> head, std::uint8_t byte, std::size_t blocks);

}  // namespace bindelta::support
