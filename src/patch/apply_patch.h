// apply_patch: rebuilds new bytes from old bytes and a control stream, a
// chunk at a time, into a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "base/old_bytes.h"
#include "control/task_control.h"

namespace bindelta {

// Reads the control stream from `source` to its end and writes the bytes it
// rebuilds from `old` to `output`, in order, a batch at a time: as many
// bytes as `old` gathers between its settles (256 KiB for old bytes that
// are added at once), so that memory does not grow with the new size, and a length
// that the stream merely declares costs nothing. An entry's add range is
// checked against `old`'s size before any of its bytes is read; its adds
// are handed to `old` a chunk of at most 256 KiB at a time, in the order
// the entries name them, and settled before the batch is written.
//
// Returns success once the source reports its end exactly at an entry
// boundary; otherwise the first failure: "unexpected end of file" (a cut
// control block or entry, or an add range beyond `old`), "invalid data"
// (lengths or cursor moves that overflow, a negative old cursor), "out of
// memory", the cancellation of `control` (checked before every entry and
// every chunk), or
// the source's, the old bytes' or the sink's own failure unchanged.
// Interrupted reads are repeated. On failure the sink has received some
// prefix of the output.
[[nodiscard]] IoStatus apply_patch(OldBytes& old, ByteSource& source, ByteSink& output,
                                   const TaskControl* control = nullptr) noexcept;
// The same with the old bytes in memory.
[[nodiscard]] inline IoStatus apply_patch(std::span<const std::uint8_t> old, ByteSource& source, ByteSink& output,
                                          const TaskControl* control = nullptr) noexcept {
  SpanOldBytes bytes(old);
  return apply_patch(bytes, source, output, control);
}

}  // namespace bindelta
