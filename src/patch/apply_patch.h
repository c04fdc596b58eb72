// apply_patch: rebuilds new bytes from old bytes and a control stream, in
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "files/buffers.h"
#include "files/errors.h"

namespace bindelta {

// A forward-only stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Delivers up to destination.size() bytes into a non-empty destination
  // and returns their number; 0 means the end of the stream. A failure of kind
  // `interrupted`, or a system error with os_error EINTR, may be retried.
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept = 0;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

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
[[nodiscard]] IoStatus apply_patch(std::span<const std::uint8_t> old, ByteSource& source,
                                   ByteBuffer& output) noexcept;

}  // namespace bindelta
