#include "diff/patch_writer.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace bindelta {
namespace {

IoError zstd_error(std::size_t code) noexcept {
  const bool memory = ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation;
  return make_io_error(memory ? IoErrorKind::out_of_memory : IoErrorKind::other, ZSTD_getErrorName(code));
}

IoStatus check_zstd(std::size_t result) noexcept {
  if (ZSTD_isError(result)) return std::unexpected(zstd_error(result));
  return {};
}

// The level's window for large inputs, capped so that a reader with the
// default window limit accepts the frame.
int window_log_for(int level) noexcept {
  return std::min(static_cast<int>(ZSTD_getCParams(level, 0, 0).windowLog), CompressionSettings::kMaxWindowLog);
}

// The bytes each worker compresses at once. The library's own choice for
// the high levels is several windows, more than a whole patch stream, so
// that one worker would do all the work; a job of one window keeps every
// match the window allows within a job, as each job starts from the
// window before it.
int job_bytes_for(int level) noexcept { return std::max(1 << window_log_for(level), 1 << 20); }

IoStatus set_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) noexcept {
  return check_zstd(ZSTD_CCtx_setParameter(context, parameter, value));
}

IoStatus configure(ZSTD_CCtx* context, const CompressionSettings& settings) noexcept {
  BD_RETURN_IF_ERROR(set_parameter(context, ZSTD_c_compressionLevel, settings.level));
  BD_RETURN_IF_ERROR(set_parameter(context, ZSTD_c_windowLog, window_log_for(settings.level)));
  if (settings.checksum) BD_RETURN_IF_ERROR(set_parameter(context, ZSTD_c_checksumFlag, 1));
  if (settings.workers > 0) {
    BD_RETURN_IF_ERROR(set_parameter(context, ZSTD_c_nbWorkers, static_cast<int>(settings.workers)));
    BD_RETURN_IF_ERROR(set_parameter(context, ZSTD_c_jobSize, job_bytes_for(settings.level)));
  }
  return {};
}

// The stream's bytes given to libzstd, and how many of them its workers
// compressed.
std::uint64_t ingested(const ZSTD_CCtx* context) noexcept { return ZSTD_getFrameProgression(context).ingested; }
std::uint64_t consumed(const ZSTD_CCtx* context) noexcept { return ZSTD_getFrameProgression(context).consumed; }

}  // namespace

unsigned compression_workers(unsigned threads, int level, std::uint64_t expected_bytes) noexcept {
  if (expected_bytes < CompressionSettings::kMinBytesForWorkers) return 0;
  if (level < CompressionSettings::kMinLevelForWorkers) return 0;
  // A libzstd built without multithreading takes no workers at all.
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  const auto supported = ZSTD_isError(bounds.error) ? 0U : static_cast<unsigned>(std::max(bounds.upperBound, 0));
  return threads > 1 ? std::min(threads, supported) : 0;
}

std::uint64_t compression_memory(const CompressionSettings& settings, std::uint64_t expected_bytes) noexcept {
  ZSTD_compressionParameters parameters = ZSTD_getCParams(settings.level, 0, 0);
  parameters.windowLog = static_cast<unsigned>(window_log_for(settings.level));
  const std::uint64_t context = ZSTD_estimateCStreamSize_usingCParams(parameters);
  if (settings.workers == 0) return context;
  const std::uint64_t job = static_cast<std::uint64_t>(job_bytes_for(settings.level));
  const std::uint64_t jobs = std::max<std::uint64_t>(1, expected_bytes / job + (expected_bytes % job != 0));
  return context * std::min<std::uint64_t>(settings.workers, jobs);
}

IoResult<PatchWriter> PatchWriter::create(ByteSink& inner, const CompressionSettings& settings) noexcept {
  CompressionContext context(ZSTD_createCCtx());
  if (!context) return std::unexpected(out_of_memory_error());
  BD_RETURN_IF_ERROR(configure(context.get(), settings));
  return PatchWriter(std::move(context), inner, settings.workers > 0);
}

IoStatus PatchWriter::send_staged() noexcept {
  const std::size_t staged = std::exchange(staged_, 0);
  if (staged == 0) return {};
  return inner_->write_all({staging_.data(), staged});
}

// The room the inner sink lends, or else the emptied staging buffer.
IoResult<std::span<std::uint8_t>> PatchWriter::output_room() noexcept {
  BD_TRY(lent, inner_->lend(kStagingCapacity));
  lent_ = !lent->empty();
  if (lent_) return *lent;
  if (staging_.capacity() == 0) BD_RETURN_IF_ERROR(staging_.reserve(kStagingCapacity));
  return std::span(staging_.data(), kStagingCapacity);
}

// One ZSTD_compressStream2 call into output_room(); what libzstd still holds
// to flush, as it reports it.
IoResult<std::size_t> PatchWriter::compress(ZSTD_inBuffer& input, ZSTD_EndDirective directive) noexcept {
  produced_ = 0;
  BD_TRY(room, output_room());
  ZSTD_outBuffer output{room->data(), room->size(), 0};
  const std::size_t remaining = ZSTD_compressStream2(context_.get(), &output, &input, directive);
  if (lent_) inner_->commit(ZSTD_isError(remaining) ? 0 : output.pos);
  if (ZSTD_isError(remaining)) return std::unexpected(zstd_error(remaining));
  produced_ = output.pos;
  if (!lent_) staged_ = output.pos;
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

IoStatus PatchWriter::finish(TaskControl* control) noexcept {
  if (finished_) return std::unexpected(other_error(texts::kEncoderFinished));
  // Each compress below returns once the room is full or the frame is
  // done, which the oldest job's next chunk (a fraction of a second at the
  // slowest level) allows.
  if (!workers_) control = nullptr;
  begin_phase(control, Phase::compressing, ingested(context_.get()));
  for (;;) {
    BD_RETURN_IF_ERROR(send_staged());
    if (finished_) break;
    BD_RETURN_IF_ERROR(checkpoint(control));
    advance_to(control, consumed(context_.get()));
    ZSTD_inBuffer nothing{nullptr, 0, 0};
    BD_TRY(remaining, compress(nothing, ZSTD_e_end));
    if (*remaining != 0 && produced_ == 0) return std::unexpected(other_error(texts::kIncompleteFrame));
    finished_ = *remaining == 0;
  }
  context_.reset();
  staging_ = ByteBuffer();
  return {};
}

}  // namespace bindelta
