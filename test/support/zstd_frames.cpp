/*
 * Produces single zstd frames, either through libzstd's streaming compressor or by writing the
 * header bytes directly around uncompressed content.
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
  if (options.declare_size) ZSTD_CCtx_setPledgedSrcSize(context.get(), content.size());
  Bytes frame(ZSTD_compressBound(content.size()) + 64);
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_outBuffer output{frame.data(), frame.size(), 0};
  // A first call that ends the frame would declare its size.
  if (ZSTD_isError(ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_continue))) return {};
  // ZSTD_e_end returns how many bytes are still to be flushed, so the frame is complete only at 0.
  for (;;) {
    const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) return {};
    if (left == 0) break;
  }
  frame.resize(output.pos);
  return frame;
}

Bytes raw_frame(unsigned window_log, std::span<const std::uint8_t> content) {
  // The window exponent sits in the top five bits of the last byte, counted from 10, so window_log
  // must be at least 10: 20 gives 10 << 3 = 80.
  Bytes frame{0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<std::uint8_t>((window_log - 10) << 3)};
  // Bit 0 marks the last block, bits 1 and 2 stay zero for a raw one, and the size starts at bit
  // 3: 5 bytes give 41. Only three bytes are written, low byte first, so the size must fit in 21
  // bits.
  const auto block_header = static_cast<std::uint32_t>((content.size() << 3) | 1);
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(block_header >> (8 * i)));
  return joined(std::move(frame), content);
}

}  // namespace bindelta::support
