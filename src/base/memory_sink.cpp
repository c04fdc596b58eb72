/*
 * Lends room in a growing buffer, never past the sink's limit, and words the error for a result
 * too large.
 */
#include "base/memory_sink.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace bindelta {

IoError result_too_large(std::uint64_t limit) noexcept {
  char bytes[48];
  std::snprintf(bytes, sizeof bytes, "%" PRIu64 " bytes", limit);
  return IoError{IoErrorKind::result_too_large, joined_text(texts::kResultTooLarge, bytes)};
}

IoResult<std::span<std::uint8_t>> MemorySink::lend(std::size_t minimum) noexcept {
  const std::uint64_t allowed = limit_ - buffer_.size();
  // Too little room under the limit gives an empty span, not a failure.
  if (minimum > allowed) return std::span<std::uint8_t>();
  if (buffer_.free_space().size() < minimum) {
    // With 100 bytes held, a capacity of 128 and a minimum of 50, this is 256; a limit of 200 cuts
    // it to 200.
    const std::uint64_t wanted =
        std::max<std::uint64_t>(buffer_.size() + minimum, 2 * std::uint64_t{buffer_.capacity()});
    BD_RETURN_IF_ERROR(buffer_.reserve(static_cast<std::size_t>(std::min(wanted, buffer_.size() + allowed))));
  }
  const std::span<std::uint8_t> room = buffer_.free_space();
  return room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), allowed)));
}

}  // namespace bindelta
