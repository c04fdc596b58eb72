// The steps patch and verify share: opening a patch with its trailer, and
// rebuilding the new bytes from old bytes into a sink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "control/task_control.h"
#include "files/errors.h"
#include "files/file_access.h"
#include "files/input_file.h"
#include "files/output_writer.h"
#include "format/byte_streams.h"
#include "format/trailer.h"

namespace bindelta {

struct PatchInput {
  FileDescriptor file;                  // a descriptor of its own, at offset 0
  std::optional<PatchTrailer> trailer;  // none: a patch of the plain format
};

// The patch, read with its trailer (integrity.h). A patch that is no regular
// file (a pipe) is first held in memory whole, so that its trailer can be
// read before anything is decoded.
[[nodiscard]] IoResult<PatchInput> open_patch(const InputFile& patch) noexcept;

// Decodes the patch's frames and applies the control stream to `old`,
// writing the new bytes to `output` as they are made; the patch's
// descriptor is closed when this returns. The first failure of the reader,
// apply_patch or the sink.
[[nodiscard]] IoStatus rebuild(std::span<const std::uint8_t> old, PatchInput patch, ByteSink& output,
                               const TaskControl* control) noexcept;

// The rebuilt bytes on their way into a file.
class WriterSink final : public ByteSink {
 public:
  explicit WriterSink(OutputWriter& writer) noexcept : writer_(writer) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override { return writer_.write_all(bytes); }

 private:
  OutputWriter& writer_;
};

}  // namespace bindelta
