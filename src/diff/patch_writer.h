// The last stage of a diff: a byte sink that compresses the control stream
// into one zstd frame and passes the compressed bytes on to another sink (a
// buffered file writer, or memory), compressing straight into the room that
// sink lends when it lends any. Every compression setting of a patch is
// made here.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"

namespace bindelta {

struct CompressionSettings {
  static constexpr int kDefaultLevel = 3;
  // The largest window a reader with libzstd's default limits accepts; no
  // level writes a frame that needs more.
  static constexpr int kMaxWindowLog = 27;
  // Streams expected below this many bytes are compressed on the calling
  // thread: workers cost more than they give there.
  static constexpr std::uint64_t kMinBytesForWorkers = std::uint64_t{1} << 20;
  // Below this level compression keeps up with the search on the calling
  // thread, and workers only add their start-up; from it on compression is
  // the slower half of a diff (bench/NOTES.md).
  static constexpr int kMinLevelForWorkers = 10;
  int level = kDefaultLevel;
  // zstd's content checksum at the end of the frame, which every reader
  // checks.
  bool checksum = false;
  // Compression threads besides the caller's; 0 compresses on the calling
  // thread. The frame is the same for every count above 0.
  unsigned workers = 0;
};

// The compression workers at `level` for a stream of about `expected_bytes`,
// given the diff's `threads` (its lease of the thread budget): as many as
// the lease once compression is the slower half, none before.
[[nodiscard]] unsigned compression_workers(unsigned threads, int level, std::uint64_t expected_bytes) noexcept;

// The memory compressing a stream of about `expected_bytes` takes:
// libzstd's estimate of one context at the level's window, once for each
// job that can run at a time (one without workers). On random data the
// peak resident memory stayed within two thirds of it.
[[nodiscard]] std::uint64_t compression_memory(const CompressionSettings& settings,
                                               std::uint64_t expected_bytes) noexcept;

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter>;

class PatchWriter final : public ByteSink {
 public:
  // The room asked of the inner sink for each compression step, and the
  // size of the writer's own staging buffer when the inner sink lends none.
  static constexpr std::size_t kStagingCapacity = 32768;

  // Sets the level, the checksum flag, the window (the level's own, never
  // above kMaxWindowLog) and the workers with their job size; no pledged
  // size. A libzstd failure is its error name; a context that cannot be
  // had is "out of memory", and so later is a staging buffer. `inner` must
  // outlive the writer.
  [[nodiscard]] static IoResult<PatchWriter> create(ByteSink& inner, const CompressionSettings& settings = {}) noexcept;

  PatchWriter(PatchWriter&&) noexcept = default;
  PatchWriter& operator=(PatchWriter&&) noexcept = default;
  // Dropping the writer unfinished frees the context, leaving an incomplete
  // frame in the inner sink.
  ~PatchWriter() override = default;

  // Compresses all of `bytes`; "encoder is finished" after finish.
  [[nodiscard]] IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;

  // Closes the frame and passes every compressed byte on. "incomplete
  // frame" when libzstd still has bytes to flush but produces none. With
  // workers, whose last jobs may take seconds, this is the phase
  // `compressing` of `control` (the stream's bytes, as far as the workers
  // have compressed them), which it also polls for cancellation.
  [[nodiscard]] IoStatus finish(TaskControl* control = nullptr) noexcept;

 private:
  PatchWriter(CompressionContext context, ByteSink& inner, bool workers) noexcept
      : context_(std::move(context)), inner_(&inner), workers_(workers) {}

  [[nodiscard]] IoStatus send_staged() noexcept;
  [[nodiscard]] IoResult<std::span<std::uint8_t>> output_room() noexcept;
  [[nodiscard]] IoResult<std::size_t> compress(ZSTD_inBuffer& input, ZSTD_EndDirective directive) noexcept;

  CompressionContext context_;
  ByteSink* inner_;
  ByteBuffer staging_;  // allocated the first time the inner sink lends no room
  std::size_t staged_ = 0;
  std::size_t produced_ = 0;  // by the last compress
  bool lent_ = false;         // the last compress wrote into the inner sink's room
  bool workers_ = false;
  bool finished_ = false;
};

}  // namespace bindelta
