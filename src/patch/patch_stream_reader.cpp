#include "patch/patch_stream_reader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "format/trailer.h"

namespace bindelta {
namespace {

// libzstd's failures as kinds: no frame where the first must begin means
// the bytes are no patch; memory is memory; anything else it refuses is a
// damaged patch.
IoErrorKind kind_of(std::size_t result, bool first_frame) noexcept {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_prefix_unknown: return first_frame ? IoErrorKind::not_a_patch : IoErrorKind::invalid_data;
    case ZSTD_error_memory_allocation: return IoErrorKind::out_of_memory;
    default: return IoErrorKind::invalid_data;
  }
}

IoStatus check_zstd(std::size_t result, bool first_frame = false) noexcept {
  if (ZSTD_isError(result))
    return std::unexpected(make_io_error(kind_of(result, first_frame), ZSTD_getErrorName(result)));
  return {};
}

}  // namespace

std::size_t decoding_memory() noexcept {
  return ZSTD_estimateDStreamSize(std::size_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + ZSTD_DStreamInSize();
}

// Defined here because the header only forward-declares the context type and does not include
// zstd.h.
void PatchStreamReader::ContextDeleter::operator()(ZSTD_DCtx_s* context) const noexcept { ZSTD_freeDCtx(context); }

IoStatus PatchStreamReader::create_context() noexcept {
  context_.reset(ZSTD_createDCtx());
  // libzstd returns no context only when it cannot obtain memory.
  if (!context_) return std::unexpected(out_of_memory_error());
  return {};
}

IoResult<PatchStreamReader> PatchStreamReader::open(FileDescriptor file, FrameLimits limits) noexcept {
  PatchStreamReader reader(std::move(file), {}, limits);
  BD_RETURN_IF_ERROR(reader.input_.reserve(ZSTD_DStreamInSize()));
  BD_RETURN_IF_ERROR(reader.create_context());
  return reader;
}

IoResult<PatchStreamReader> PatchStreamReader::open(std::span<const std::uint8_t> patch, FrameLimits limits) noexcept {
  PatchStreamReader reader(FileDescriptor(), patch.first(std::min<std::uint64_t>(patch.size(), limits.frames_end)),
                           limits);
  BD_RETURN_IF_ERROR(reader.create_context());
  return reader;
}

IoResult<PatchStreamReader> PatchStreamReader::open_arriving(ByteSource& pieces, FrameLimits limits) noexcept {
  PatchStreamReader reader(FileDescriptor(), {}, limits);
  reader.pieces_ = &pieces;
  BD_RETURN_IF_ERROR(reader.input_.reserve(ZSTD_DStreamInSize() + kTrailerSize));
  BD_RETURN_IF_ERROR(reader.create_context());
  return reader;
}

// Moves the held-back bytes to the front and reads until more than a
// trailer's worth is held or the pieces end; the window is all but the last
// kTrailerSize bytes.
IoStatus PatchStreamReader::refill_arriving() noexcept {
  const std::span<const std::uint8_t> held = input_.bytes().subspan(window_.size());
  std::memmove(input_.data(), held.data(), held.size());
  input_.clear();
  input_.commit(held.size());
  window_ = {};
  while (!pieces_ended_ && input_.size() <= kTrailerSize) {
    BD_TRY(count, pieces_->read(input_.free_space()));
    if (*count == 0) pieces_ended_ = true;
    input_.commit(*count);
  }
  const std::size_t tail = std::min(input_.size(), kTrailerSize);
  window_ = input_.bytes().first(input_.size() - tail);
  if (window_.empty() && pieces_ended_ && !tail_taken_) return take_tail();
  return {};
}

// The last bytes of an arriving patch, once all before them is decoded. A
// trailer record, sound or not, is the trailer only where the frames lead
// to it (they end right before it, or there are none), as read_trailer
// judges a file's; otherwise, as bytes that are no record, they belong to
// the last frame and are decoded.
IoStatus PatchStreamReader::take_tail() noexcept {
  tail_taken_ = true;
  const DecodedTrailer decoded = decode_trailer(input_.bytes());
  if (decoded.state != TrailerState::absent && (frame_complete_ || consumed() == 0)) {
    if (decoded.state == TrailerState::damaged) return std::unexpected(trailer_damaged_error());
    trailer_ = decoded;
    return {};
  }
  window_ = input_.bytes();
  return {};
}

IoStatus PatchStreamReader::refill() noexcept {
  before_window_ += window_.size();
  position_ = 0;
  if (pieces_ != nullptr) return refill_arriving();
  if (!file_.is_open()) {
    window_ = std::exchange(memory_, {});
    return {};
  }
  input_.clear();
  window_ = {};
  const std::uint64_t left = limits_.frames_end - before_window_;
  BD_TRY(count, read_some(file_, input_.free_space().first(std::min<std::uint64_t>(input_.capacity(), left))));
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
  position_ = input.pos;
  BD_RETURN_IF_ERROR(check_zstd(result, !frame_seen_));
  if (result == 0) frame_complete_ = frame_seen_ = true;
  return output.pos;
}

// A frame begins at consumed(): one that is a trailer record is refused
// before libzstd passes over it as a skippable frame, unless it is cut
// short, which is the incomplete frame libzstd reports.
IoStatus PatchStreamReader::begin_frame() noexcept {
  frame_begun_ = true;
  std::array<std::uint8_t, kTrailerSize> head{};
  // An arriving patch's held-back bytes follow its window.
  std::span<const std::uint8_t> seen =
      pieces_ != nullptr ? input_.bytes().subspan(position_) : window_.subspan(position_);
  if (seen.size() < head.size() && file_.is_open()) {
    const std::uint64_t left = limits_.frames_end - consumed();
    BD_TRY(count, read_at(file_, consumed(), std::span(head).first(std::min<std::uint64_t>(head.size(), left))));
    seen = std::span(head).first(*count);
  }
  if (seen.size() >= kTrailerSize && begins_trailer_record(seen)) {
    return std::unexpected(trailer_damaged_error());
  }
  return {};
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

  auto held = decompress(destination, position_);
  if (!held || *held > 0) return held;

  // Frames and refills can follow one another without a byte delivered
  // (empty and skippable frames), so each is a checkpoint.
  for (;;) {
    BD_RETURN_IF_ERROR(checkpoint(limits_.control));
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
      frame_begun_ = false;
    }
    if (!frame_begun_) BD_RETURN_IF_ERROR(begin_frame());
    auto written = decompress(destination, window_.size());
    if (!written || *written > 0) return written;
  }
}

}  // namespace bindelta
