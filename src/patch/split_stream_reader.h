// SplitStreamReader: the control stream of a patch of the second format
// (docs/format-2.md), rebuilt from its three streams as apply_patch reads
// the first format's, so that one engine applies both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"
#include "files/file_access.h"
#include "format/patch_header.h"

namespace bindelta {

// A patch's bytes by offset: an open file (owned, or borrowed) or memory
// (borrowed).
class PatchBytesAt {
 public:
  explicit PatchBytesAt(FileDescriptor file) noexcept : owned_(std::move(file)) {}
  explicit PatchBytesAt(std::span<const std::uint8_t> memory) noexcept : memory_(memory), in_memory_(true) {}
  [[nodiscard]] static PatchBytesAt borrowing(const FileDescriptor& file) noexcept {
    PatchBytesAt bytes{FileDescriptor()};
    bytes.borrowed_ = &file;
    return bytes;
  }
  // Fills `into` from `offset`; fewer bytes only where the patch ends.
  [[nodiscard]] IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const noexcept;

 private:
  FileDescriptor owned_;
  const FileDescriptor* borrowed_ = nullptr;
  std::span<const std::uint8_t> memory_;
  bool in_memory_ = false;
};

// Reads and checks the header of a patch of `patch_size` bytes that begins
// with this format's magic: decode_patch_header's failures, "unexpected
// end of file" for a patch shorter than its header and blocks, and
// "Patch header is damaged" for one longer.
[[nodiscard]] IoResult<PatchHeader> read_patch_header(const PatchBytesAt& patch, std::uint64_t patch_size) noexcept;

class SplitStreamReader final : public ByteSource {
 public:
  // Reads blocks from `patch` where `header` (read_patch_header's) puts
  // them; polls `control` (may be null) before each refill. "out of
  // memory" when a buffer or decoder cannot be had.
  [[nodiscard]] static IoResult<SplitStreamReader> open(PatchBytesAt patch, PatchHeader header,
                                                        const TaskControl* control = nullptr) noexcept;

  SplitStreamReader(SplitStreamReader&&) noexcept;
  SplitStreamReader& operator=(SplitStreamReader&&) noexcept;
  ~SplitStreamReader() override;

  // The control stream of 24-byte control blocks and their bytes; 0 at its
  // end, once all three streams ended together. "invalid data" for blocks
  // that do not decode to their sizes, triples that are cut, and streams
  // that end apart; a failed read or the control's cancellation.
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override;

  // The packed bytes decoded so far.
  [[nodiscard]] std::uint64_t consumed() const noexcept;

 private:
  struct State;
  explicit SplitStreamReader(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace bindelta
