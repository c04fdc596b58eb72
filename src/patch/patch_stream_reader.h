// PatchStreamReader: the decompressed control stream of a patch file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"
#include "files/file_access.h"
#include "format/trailer.h"

struct ZSTD_DCtx_s;

namespace bindelta {

// Where a patch's frames end and who may cancel reading them.
struct FrameLimits {
  // The frames are the patch's bytes before this offset; a trusted trailer
  // lies beyond it. The default reads to the end of the patch.
  std::uint64_t frames_end = UINT64_MAX;
  // Polled before each frame and each refill (may be null).
  const TaskControl* control = nullptr;
};

// The most memory a reader's decoder takes: libzstd's estimate for the
// largest window it accepts (its default limit, 2^27 bytes), with its
// buffers.
[[nodiscard]] std::size_t decoding_memory() noexcept;

// Decodes the zstd frames of a patch file (or of a patch in memory), one
// after the other, into one continuous stream; frame boundaries are
// invisible to the reader's user. The stream ends where the frames end,
// provided they end right after a complete frame. A trailer record among
// the frames is damage: the trailer lies beyond them. Owns the file, its input buffer and the
// decompression context, and releases all three when dropped; a patch in
// memory is read in place and must outlive the reader.
class PatchStreamReader final : public ByteSource {
 public:
  // Takes ownership of an open, readable file at offset 0. Fails with "out
  // of memory" when the input buffer or the context cannot be had, or with
  // libzstd's error name.
  [[nodiscard]] static IoResult<PatchStreamReader> open(FileDescriptor file, FrameLimits limits = {}) noexcept;
  [[nodiscard]] static IoResult<PatchStreamReader> open(std::span<const std::uint8_t> patch,
                                                        FrameLimits limits = {}) noexcept;
  // A patch that arrives in pieces from `pieces`, which must outlive the
  // reader, and whose end is known only when it comes: the last
  // kTrailerSize bytes are held back from the decoder until then, and
  // are the trailer (trailer()) where they are a trailer record that the
  // frames lead to; otherwise they are part of the last frame.
  // The limits' frames_end is not used.
  [[nodiscard]] static IoResult<PatchStreamReader> open_arriving(ByteSource& pieces, FrameLimits limits = {}) noexcept;

  PatchStreamReader(PatchStreamReader&&) noexcept = default;
  PatchStreamReader& operator=(PatchStreamReader&&) noexcept = default;
  ~PatchStreamReader() override = default;

  // Delivers decoded bytes; 0 once the file has ended after a complete frame,
  // and on every read after that (also for an empty destination, which
  // reads nothing). Failures: "incomplete frame" (kind unexpected_end) for a
  // file that is empty or ends inside a frame, repeated on every later read;
  // "Patch trailer is damaged" (invalid_data) where a frame is a whole
  // trailer record; libzstd's error name for bytes that are no valid frame (for
  // instance "Unknown frame descriptor" after a complete frame); the system
  // error of a failed read(2), which is repeated on EINTR; the cancellation
  // of the limits' control.
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;

  // How many bytes of the patch have been decoded so far.
  [[nodiscard]] std::uint64_t consumed() const noexcept { return before_window_ + position_; }

  // An arriving patch's trailer, once read has returned 0: absent for a
  // plain patch, valid or unsupported (damaged ones fail the read with
  // "Patch trailer is damaged").
  [[nodiscard]] const DecodedTrailer& trailer() const noexcept { return trailer_; }

 private:
  enum class State : std::uint8_t { reading, past_end, finished };

  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };

  PatchStreamReader(FileDescriptor file, std::span<const std::uint8_t> memory, FrameLimits limits) noexcept
      : file_(std::move(file)), memory_(memory), limits_(limits) {}
  [[nodiscard]] IoStatus create_context() noexcept;

  [[nodiscard]] IoStatus refill() noexcept;
  [[nodiscard]] IoStatus refill_arriving() noexcept;
  [[nodiscard]] IoStatus take_tail() noexcept;
  [[nodiscard]] IoStatus begin_frame() noexcept;
  [[nodiscard]] IoResult<std::size_t> decompress(std::span<std::uint8_t> destination, std::size_t input_end) noexcept;
  [[nodiscard]] IoResult<std::size_t> end_of_file() noexcept;

  FileDescriptor file_;                   // closed for a patch in memory
  std::span<const std::uint8_t> memory_;  // a patch in memory, until it is the window
  ByteSource* pieces_ = nullptr;          // an arriving patch
  bool pieces_ended_ = false;
  bool tail_taken_ = false;  // the held-back bytes were judged
  DecodedTrailer trailer_;
  FrameLimits limits_;
  ByteBuffer input_;  // what was last read from the file, or has arrived
  // The input at hand, input_'s bytes or the patch in memory;
  // [position_, window_.size()) is not yet consumed. For an arriving
  // patch a prefix of input_, whose bytes after it are held back.
  std::span<const std::uint8_t> window_;
  std::size_t position_ = 0;
  std::uint64_t before_window_ = 0;
  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
  bool frame_complete_ = false;  // the last decompression call finished a frame
  bool frame_begun_ = false;     // the frame at hand was checked for a trailer record
  bool frame_seen_ = false;      // a whole frame was decoded: the stream began as a patch
  State state_ = State::reading;
};

}  // namespace bindelta
