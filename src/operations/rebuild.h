// The steps patch and verify share: opening a patch with its trailer, and
// rebuilding the new bytes from old bytes into a sink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "base/old_bytes.h"
#include "control/task_control.h"
#include "files/file_access.h"
#include "files/input_file.h"
#include "files/old_file_reader.h"
#include "format/trailer.h"
#include "patch/patch_stream_reader.h"
#include "patch/split_stream_reader.h"

namespace bindelta {

struct PatchInput {
  FileDescriptor file;  // a descriptor of its own, at offset 0
  std::uint64_t size = 0;
  // The files the patch names (its trailer, or its header in the second
  // format); none: a patch of the plain format.
  std::optional<PatchTrailer> trailer;
  std::optional<PatchHeader> header;  // a patch of the second format
};

// The patch, with its trailer read (integrity.h), or its header for a patch
// of the second format. A patch that is no regular file (a pipe) is first
// held in memory whole, so that its trailer can be read before anything is
// decoded.
[[nodiscard]] IoResult<PatchInput> open_patch(const InputFile& patch) noexcept;

// The old file of a patch or verify call as the engine reads it: in place
// where the patch points (a file opened by open_input_in_place), or the
// bytes it holds (any other input, read whole).
class OldInput {
 public:
  // "out of memory" when the reader's buffers cannot be had. Reading in
  // place stops once `control` (may be null) is cancelled.
  [[nodiscard]] static IoResult<OldInput> of(const InputFile& file, const TaskControl* control = nullptr) noexcept;
  [[nodiscard]] OldBytes& bytes() noexcept { return reader_ ? static_cast<OldBytes&>(*reader_) : held_; }

 private:
  SpanOldBytes held_;
  std::optional<OldFileReader> reader_;
};

// Decodes the patch's frames (or its streams) and applies the control
// stream to `old`, writing the new bytes to `output` as they are made. This
// is the phase `phase`, whose progress counts the `patch_size` bytes of the
// patch as they are decoded. The first failure of the reader, apply_patch
// or the sink.
[[nodiscard]] IoStatus rebuild(OldBytes& old, PatchStreamReader& reader, std::uint64_t patch_size, ByteSink& output,
                               TaskControl* control, Phase phase) noexcept;
// The same for a patch of the second format at `patch` with its `header`:
// with a transform, the old bytes are read into memory and rewritten as the
// search saw them, and the new bytes are turned back as they are written.
[[nodiscard]] IoStatus rebuild_split(OldBytes& old, PatchBytesAt patch, PatchHeader header, std::uint64_t patch_size,
                                     ByteSink& output, TaskControl* control, Phase phase) noexcept;

// The header of a patch in memory when it is of the second format
// (read_patch_header's failures), else nullopt.
[[nodiscard]] IoResult<std::optional<PatchHeader>> header_of(std::span<const std::uint8_t> patch) noexcept;
// The same from an opened patch, whose descriptor is closed when this
// returns.
[[nodiscard]] IoStatus rebuild(OldBytes& old, PatchInput patch, ByteSink& output, TaskControl* control,
                               Phase phase) noexcept;

}  // namespace bindelta
