#include "diff/patch_writer.h"

#include <utility>

namespace bindelta {
namespace {

IoError zstd_error(std::size_t code) noexcept { return other_error(ZSTD_getErrorName(code)); }

IoStatus check_zstd(std::size_t result) noexcept {
  if (ZSTD_isError(result)) return std::unexpected(zstd_error(result));
  return {};
}

}  // namespace

IoResult<PatchWriter> PatchWriter::create(ByteSink& inner, const CompressionSettings& settings) noexcept {
  CompressionContext context(ZSTD_createCCtx());
  if (!context) return std::unexpected(out_of_memory_error());
  BD_RETURN_IF_ERROR(check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, settings.level)));
  if (settings.checksum) {
    BD_RETURN_IF_ERROR(check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1)));
  }
  ByteBuffer staging;
  BD_RETURN_IF_ERROR(staging.reserve(kStagingCapacity));
  return PatchWriter(std::move(context), inner, std::move(staging));
}

IoStatus PatchWriter::send_staged() noexcept {
  const std::size_t staged = std::exchange(staged_, 0);
  if (staged == 0) return {};
  return inner_->write_all({staging_.data(), staged});
}

// One ZSTD_compressStream2 call into the emptied staging buffer; what libzstd
// still holds to flush, as it reports it.
IoResult<std::size_t> PatchWriter::compress(ZSTD_inBuffer& input, ZSTD_EndDirective directive) noexcept {
  staged_ = 0;
  ZSTD_outBuffer output{staging_.data(), kStagingCapacity, 0};
  const std::size_t remaining = ZSTD_compressStream2(context_.get(), &output, &input, directive);
  if (ZSTD_isError(remaining)) return std::unexpected(zstd_error(remaining));
  staged_ = output.pos;
  return remaining;
}

IoStatus PatchWriter::write_all(std::span<const std::uint8_t> bytes) noexcept {
  if (finished_) return std::unexpected(other_error(texts::kEncoderFinished));
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  while (input.pos < input.size) {
    BD_RETURN_IF_ERROR(send_staged());
    BD_RETURN_IF_ERROR(compress(input, ZSTD_e_continue));
  }
  return {};
}

IoStatus PatchWriter::finish() noexcept {
  if (finished_) return std::unexpected(other_error(texts::kEncoderFinished));
  for (;;) {
    BD_RETURN_IF_ERROR(send_staged());
    if (finished_) break;
    ZSTD_inBuffer nothing{nullptr, 0, 0};
    BD_TRY(remaining, compress(nothing, ZSTD_e_end));
    if (*remaining != 0 && staged_ == 0) return std::unexpected(other_error(texts::kIncompleteFrame));
    finished_ = *remaining == 0;
  }
  context_.reset();
  staging_ = ByteBuffer();
  return {};
}

}  // namespace bindelta
