// The last stage of a diff: a byte sink that compresses the control stream
// into one zstd frame and passes the compressed bytes on to another sink (a
// buffered file writer, or memory). Every compression setting of a patch is
// made here.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "files/buffers.h"
#include "files/errors.h"
#include "format/byte_streams.h"

namespace bindelta {

struct CompressionSettings {
  static constexpr int kDefaultLevel = 3;
  int level = kDefaultLevel;
  // zstd's content checksum at the end of the frame, which every reader
  // checks.
  bool checksum = false;
};

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter>;

class PatchWriter final : public ByteSink {
 public:
  static constexpr std::size_t kStagingCapacity = 32768;

  // Sets the compression level and the checksum flag and nothing else: no
  // pledged size, the library's defaults for the rest. A libzstd failure is
  // its error name; a context or staging buffer that cannot be had is "out
  // of memory". `inner` must outlive the writer.
  [[nodiscard]] static IoResult<PatchWriter> create(ByteSink& inner, const CompressionSettings& settings = {}) noexcept;

  PatchWriter(PatchWriter&&) noexcept = default;
  PatchWriter& operator=(PatchWriter&&) noexcept = default;
  // Dropping the writer unfinished frees the context, leaving an incomplete
  // frame in the inner sink.
  ~PatchWriter() override = default;

  // Compresses all of `bytes`; "encoder is finished" after finish.
  [[nodiscard]] IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;

  // Closes the frame and passes every compressed byte on. "incomplete
  // frame" when libzstd still has bytes to flush but produces none.
  [[nodiscard]] IoStatus finish() noexcept;

 private:
  PatchWriter(CompressionContext context, ByteSink& inner, ByteBuffer staging) noexcept
      : context_(std::move(context)), inner_(&inner), staging_(std::move(staging)) {}

  [[nodiscard]] IoStatus send_staged() noexcept;
  [[nodiscard]] IoResult<std::size_t> compress(ZSTD_inBuffer& input, ZSTD_EndDirective directive) noexcept;

  CompressionContext context_;
  ByteSink* inner_;
  ByteBuffer staging_;
  std::size_t staged_ = 0;
  bool finished_ = false;
};

}  // namespace bindelta
