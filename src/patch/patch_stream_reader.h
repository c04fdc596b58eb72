// PatchStreamReader: the decompressed control stream of a patch file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "files/buffers.h"
#include "files/errors.h"
#include "files/file_access.h"
#include "format/byte_streams.h"

struct ZSTD_DCtx_s;

namespace bindelta {

// Decodes the zstd frames of a patch file, one after the other, into one
// continuous stream; frame boundaries are invisible to the reader's user.
// The stream ends where the file ends, provided the file ends right after a
// complete frame. Owns the file, its input buffer and the decompression
// context, and releases all three when dropped.
class PatchStreamReader final : public ByteSource {
 public:
  // Takes ownership of an open, readable file. Fails with "out of memory"
  // when the input buffer or the context cannot be had, or with libzstd's
  // error name.
  [[nodiscard]] static IoResult<PatchStreamReader> open(FileDescriptor file) noexcept;

  PatchStreamReader(PatchStreamReader&&) noexcept = default;
  PatchStreamReader& operator=(PatchStreamReader&&) noexcept = default;
  ~PatchStreamReader() override = default;

  // Delivers decoded bytes; 0 once the file has ended after a complete frame,
  // and on every read after that (also for an empty destination, which
  // reads nothing). Failures: "incomplete frame" (kind unexpected_end) for a
  // file that is empty or ends inside a frame, repeated on every later read;
  // libzstd's error name for bytes that are no valid frame (for instance
  // "Unknown frame descriptor" after a complete frame); the system error of
  // a failed read(2), which is repeated on EINTR.
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;

 private:
  enum class State : std::uint8_t { reading, past_end, finished };

  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const noexcept;
  };

  explicit PatchStreamReader(FileDescriptor file) noexcept : file_(std::move(file)) {}

  [[nodiscard]] IoStatus refill() noexcept;
  [[nodiscard]] IoResult<std::size_t> decompress(std::span<std::uint8_t> destination, std::size_t input_end) noexcept;
  [[nodiscard]] IoResult<std::size_t> end_of_file() noexcept;

  FileDescriptor file_;
  ByteBuffer input_;  // [position_, input_.size()) is not yet consumed
  std::size_t position_ = 0;
  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
  bool frame_complete_ = false;  // the last decompression call finished a frame
  State state_ = State::reading;
};

}  // namespace bindelta
