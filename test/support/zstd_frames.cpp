/*
 * Makes zstd frames either through libzstd's streaming compressor or by writing the header and
 * block bytes directly. The handmade frames share one header builder and one block header builder,
 * and exactly one block, the final one, has to carry the last flag.
 */
#include "support/zstd_frames.h"

#include <zstd.h>

#include <memory>
#include <utility>

namespace bindelta::support {

Bytes zstd_frame(std::span<const std::uint8_t> content, FrameOptions options) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) return {};
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  // The pledge has to be made before compression starts, since the frame header is written from
  // it.
  if (options.declare_size) ZSTD_CCtx_setPledgedSrcSize(context.get(), content.size());
  Bytes frame(ZSTD_compressBound(content.size()) + 64);
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  // A first call that ends the frame would declare its size.
  if (ZSTD_isError(ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_continue))) return {};
  for (;;) {
    // The result is how much is still to be flushed, so the frame is complete only at 0.
    const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) return {};
    if (left == 0) break;
  }
  frame.resize(output.pos);
  return frame;
}

namespace {

Bytes frame_header(unsigned window_log) {
  // The window exponent, counted from 10, sits above three mantissa bits left at zero: 20 gives 10
  // << 3 = 80. `window_log` must be at least 10.
  return {0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<std::uint8_t>((window_log - 10) << 3)};
}

// A block header: type 0 raw, 1 RLE; `size` is the block's content size.
void append_block_header(Bytes& frame, std::size_t size, unsigned type, bool last) {
  // Bit 0 is the last flag, bits 1 and 2 the type, the size is above, stored low byte first: a
  // last RLE block of 1024 gives 0x2003, written 03 20 00.
  const auto header = static_cast<std::uint32_t>((size << 3) | (type << 1) | (last ? 1 : 0));
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
}

}  // namespace

Bytes raw_frame(unsigned window_log, std::span<const std::uint8_t> content) {
  Bytes frame = frame_header(window_log);
  append_block_header(frame, content.size(), 0, true);
  return joined(std::move(frame), content);
}

Bytes rle_frame(unsigned window_log, std::span<const std::uint8_t> head, std::uint8_t byte, std::size_t blocks) {
  Bytes frame = frame_header(window_log);
  if (!head.empty()) {
    // The head is the last block only when no RLE block follows.
    append_block_header(frame, head.size(), 0, blocks == 0);
    frame.insert(frame.end(), head.begin(), head.end());
  }
  for (std::size_t block = 0; block < blocks; ++block) {
    append_block_header(frame, std::size_t{1} << window_log, 1, block + 1 == blocks);
    frame.push_back(byte);
  }
  return frame;
}

}  // namespace bindelta::support
