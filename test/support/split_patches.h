// Patches of the second format made by hand: a control stream split into
// its streams, cut into blocks of a chosen size, each packed with a chosen
// codec, for the tests and fuzz targets of its reader.
#pragma once

#include <cstddef>
#include <span>

#include "format/stream_codecs.h"
#include "support/bytes.h"

namespace bindelta::support {

// The patch from `old` to `new_bytes` with the plain control stream
// `stream`, every block of at most `block` bytes packed with `codec`; empty
// when `stream` ends inside an entry.
Bytes split_patch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                  std::span<const std::uint8_t> stream, StreamCodec codec, std::size_t block);

}  // namespace bindelta::support
