/*
 * Runs input through a zstd stream into a fixed staging buffer and drains that buffer into the
 * inner writer. The bytes from sent_ up to staged_ are compressed but not yet passed on, and both
 * write_all and finish send them before the buffer is refilled. Output of the last compression
 * call therefore stays staged until the next call, so only finish completes the frame.
 */
#include "diff/compressing_writer.h"

#include <utility>

namespace bindelta {
namespace {

IoError zstd_error(std::size_t code) noexcept { return other_error(ZSTD_getErrorName(code)); }

}  // namespace

IoResult<CompressingWriter> CompressingWriter::create(OutputWriter inner, int level) noexcept {
  CompressionContext context(ZSTD_createCCtx());
  if (!context) return std::unexpected(out_of_memory_error());
  if (const std::size_t result = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
      ZSTD_isError(result)) {
    return std::unexpected(zstd_error(result));
  }
  if (const std::size_t result = ZSTD_CCtx_loadDictionary(context.get(), nullptr, 0); ZSTD_isError(result)) {
    return std::unexpected(zstd_error(result));
  }
  ByteBuffer staging;
  if (auto reserved = staging.reserve(kStagingCapacity); !reserved) {
    return std::unexpected(reserved.error());
  }
  return CompressingWriter(std::move(context), std::move(inner), std::move(staging));
}

IoStatus CompressingWriter::send_staged() noexcept {
  // The inner writer may accept fewer bytes than offered; sent_ counts only accepted ones, so a
  // call after a failure resumes there.
  while (sent_ < staged_) {
    auto count = inner_->write({staging_.data() + sent_, staged_ - sent_});
    if (!count) return std::unexpected(count.error());
    // Without this check, a writer that accepts nothing would keep the loop spinning.
    if (*count == 0) return std::unexpected(make_io_error(IoErrorKind::write_zero, texts::kWriterRefuses));
    sent_ += *count;
  }
  return {};
}

// Discards whatever is staged, so send_staged must have succeeded first.
ZSTD_outBuffer CompressingWriter::empty_staging() noexcept {
  staged_ = 0;
  sent_ = 0;
  return ZSTD_outBuffer{staging_.data(), kStagingCapacity, 0};
}

IoStatus CompressingWriter::write_all(std::span<const std::uint8_t> bytes) noexcept {
  if (finished_ || !inner_) return std::unexpected(other_error(texts::kEncoderFinished));
  while (!bytes.empty()) {
    if (auto sent = send_staged(); !sent) return sent;
    ZSTD_outBuffer output = empty_staging();
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    const std::size_t result = ZSTD_compressStream(context_.get(), &output, &input);
    if (ZSTD_isError(result)) return std::unexpected(zstd_error(result));
    staged_ = output.pos;
    // A full staging buffer can stop zstd early: if it takes 40,000 of 100,000 bytes, the next
    // pass offers the remaining 60,000.
    bytes = bytes.subspan(input.pos);
  }
  return {};
}

IoResult<OutputWriter> CompressingWriter::finish() noexcept {
  if (!inner_) return std::unexpected(other_error(texts::kEncoderFinished));
  // Sending comes before the finished_ test so that the frame's last bytes leave too: 40,000
  // pending bytes go out as 32,768 and 7,232, and the third pass breaks.
  for (;;) {
    if (auto sent = send_staged(); !sent) return std::unexpected(sent.error());
    if (finished_) break;
    ZSTD_outBuffer output = empty_staging();
    const std::size_t remaining = ZSTD_endStream(context_.get(), &output);
    if (ZSTD_isError(remaining)) return std::unexpected(zstd_error(remaining));
    staged_ = output.pos;
    if (remaining != 0 && output.pos == 0) return std::unexpected(other_error(texts::kIncompleteFrame));
    finished_ = remaining == 0;
  }
  context_.reset();
  staging_ = ByteBuffer();
  OutputWriter inner = std::move(*inner_);
  // A moved-from optional still holds a value; the reset makes later calls report a finished
  // encoder.
  inner_.reset();
  return inner;
}

}  // namespace bindelta
