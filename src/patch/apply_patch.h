// apply_patch: rebuilds new bytes from old bytes and a control stream, in
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "files/buffers.h"
#include "files/errors.h"
#include "format/byte_streams.h"

namespace bindelta {

// Reads the control stream from `source` to its end and appends the bytes it
// rebuilds from `old` to `output`. The output grows only as bytes arrive,
// never by a length that the stream merely declares.
//
// Returns success once the source reports its end exactly at an entry
// boundary; otherwise the first failure: "unexpected end of file" (a cut
// control block or entry, or an add range beyond `old`), "invalid data"
// (lengths or cursor moves that overflow, a negative old cursor), "out of
// memory", or the source's own failure unchanged. Interrupted reads are
// repeated. On failure the content of `output` is unspecified.
[[nodiscard]] IoStatus apply_patch(std::span<const std::uint8_t> old, ByteSource& source, ByteBuffer& output) noexcept;

}  // namespace bindelta
