// A byte sink that compresses everything it is given into one zstd frame
// and passes the compressed bytes on to a buffered file writer.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "diff/difference_search.h"
#include "files/buffers.h"
#include "files/errors.h"
#include "files/output_writer.h"

namespace bindelta {

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter>;

class CompressingWriter final : public ByteSink {
 public:
  static constexpr std::size_t kStagingCapacity = 32768;

  // Sets the compression level and nothing else: no checksum, no pledged
  // size. A libzstd failure is its error name; a context or staging buffer
  // that cannot be had is "out of memory". On failure `inner` is closed.
  [[nodiscard]] static IoResult<CompressingWriter> create(OutputWriter inner, int level) noexcept;

  CompressingWriter(CompressingWriter&&) noexcept = default;
  CompressingWriter& operator=(CompressingWriter&&) noexcept = default;
  // Dropping the writer unfinished frees the context and closes the inner
  // writer, leaving an incomplete frame behind.
  ~CompressingWriter() override = default;

  // Compresses all of `bytes`; "encoder is finished" after finish.
  [[nodiscard]] IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;

  // Closes the frame, passes every compressed byte on and gives back the
  // inner writer, not yet flushed. "incomplete frame" when libzstd still has
  // bytes to flush but produces none.
  [[nodiscard]] IoResult<OutputWriter> finish() noexcept;

 private:
  CompressingWriter(CompressionContext context, OutputWriter inner, ByteBuffer staging) noexcept
      : context_(std::move(context)), inner_(std::move(inner)), staging_(std::move(staging)) {}

  [[nodiscard]] IoStatus send_staged() noexcept;
  [[nodiscard]] ZSTD_outBuffer empty_staging() noexcept;

  CompressionContext context_;
  std::optional<OutputWriter> inner_;
  ByteBuffer staging_;
  std::size_t staged_ = 0;
  std::size_t sent_ = 0;
  bool finished_ = false;
};

}  // namespace bindelta
