/*
 * Decodes a chain of zstd frames into one byte stream, from a file or from memory. open prepares
 * the context, and for a file the input buffer; read then alternates between refill, which
 * replaces the input window, and decompress, which moves position_ through it. frame_complete_
 * carries over from one call to the next and decides whether running out of input is a proper end
 * or a cut patch.
 */
#include "patch/patch_stream_reader.h"

#include <zstd.h>

#include <utility>

namespace bindelta {
namespace {

IoStatus check_zstd(std::size_t result) noexcept {
  if (ZSTD_isError(result)) return std::unexpected(other_error(ZSTD_getErrorName(result)));
  return {};
}

}  // namespace

// Defined here because the header only forward-declares the context type and does not include
// zstd.h.
void PatchStreamReader::ContextDeleter::operator()(ZSTD_DCtx_s* context) const noexcept { ZSTD_freeDCtx(context); }

IoStatus PatchStreamReader::create_context() noexcept {
  context_.reset(ZSTD_createDCtx());
  // libzstd returns no context only when it cannot obtain memory.
  if (!context_) return std::unexpected(out_of_memory_error());
  return {};
}

IoResult<PatchStreamReader> PatchStreamReader::open(FileDescriptor file) noexcept {
  PatchStreamReader reader(std::move(file), {});
  // The size libzstd recommends for input, enough for a whole compressed block in one refill.
  BD_RETURN_IF_ERROR(reader.input_.reserve(ZSTD_DStreamInSize()));
  BD_RETURN_IF_ERROR(reader.create_context());
  return reader;
}

IoResult<PatchStreamReader> PatchStreamReader::open(std::span<const std::uint8_t> patch) noexcept {
  PatchStreamReader reader(FileDescriptor(), patch);
  BD_RETURN_IF_ERROR(reader.create_context());
  return reader;
}

IoStatus PatchStreamReader::refill() noexcept {
  // Adds the old window before it is replaced, so consumed() does not jump: with 100 bytes used
  // up, 0 + 100 becomes 100 + 0. Callers refill only when the window is used up.
  before_window_ += window_.size();
  position_ = 0;
  if (!file_.is_open()) {
    // The patch becomes the window once; the next refill finds memory_ empty, and that empty
    // window signals the end just as a read of 0 bytes does for a file.
    window_ = std::exchange(memory_, {});
    return {};
  }
  input_.clear();
  // If the read below fails, the window stays empty, so a later refill does not add the old
  // window's size to before_window_ a second time.
  window_ = {};
  BD_TRY(count, read_some(file_, input_.free_space()));
  input_.commit(*count);
  window_ = input_.bytes();
  return {};
}

// Decodes input [position_, input_end) into destination; input_end equal to
// position_ only hands over what the context still holds.
IoResult<std::size_t> PatchStreamReader::decompress(std::span<std::uint8_t> destination,
                                                    std::size_t input_end) noexcept {
  ZSTD_inBuffer input{window_.data(), input_end, position_};
  ZSTD_outBuffer output{destination.data(), destination.size(), 0};
  const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
  // Stored before the error check, so consumed() also counts the input taken by a failing call.
  position_ = input.pos;
  BD_RETURN_IF_ERROR(check_zstd(result));
  // 0 means that a frame is fully decoded and handed over. Other results leave the flag alone;
  // read clears it when a next frame begins.
  if (result == 0) frame_complete_ = true;
  return output.pos;
}

IoResult<std::size_t> PatchStreamReader::end_of_file() noexcept {
  // Also true of an empty input, as the flag starts out false. The state stays past_end, so later
  // reads give the same failure.
  if (!frame_complete_) {
    return std::unexpected(make_io_error(IoErrorKind::unexpected_end, texts::kIncompleteFrame));
  }
  state_ = State::finished;
  return 0;
}

IoResult<std::size_t> PatchStreamReader::read(std::span<std::uint8_t> destination) noexcept {
  if (destination.empty() || state_ == State::finished) return 0;
  if (state_ == State::past_end) return end_of_file();

  // A small destination can leave decoded bytes in the context after its input is used up. They
  // are fetched first, without new input, or they could be lost behind the end of the file.
  auto held = decompress(destination, position_);
  if (!held || *held > 0) return held;

  // A call may take input and yield nothing, for example when it holds only part of a header.
  // Returning 0 then would look like the end of the stream, so the loop goes on until there are
  // bytes, an error or the real end.
  for (;;) {
    if (position_ == window_.size()) {
      BD_RETURN_IF_ERROR(refill());
      if (window_.empty()) {
        state_ = State::past_end;
        return end_of_file();
      }
    }
    if (frame_complete_) {
      // More input after a finished frame: the next frame begins.
      if (auto reset = check_zstd(ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only)); !reset) {
        return std::unexpected(reset.error());
      }
      frame_complete_ = false;
    }
    auto written = decompress(destination, window_.size());
    if (!written || *written > 0) return written;
  }
}

}  // namespace bindelta
