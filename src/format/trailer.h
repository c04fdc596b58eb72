// The record at the end of a patch that names the files it joins. It is one
// zstd skippable frame, which every zstd reader passes over, so a patch
// with a trailer is still a valid patch for any reader of the format; it
// has a fixed size so that one read of a patch's last bytes finds it.
//
//   offset  size  field
//        0     4  skippable frame magic 0x184D2A5E, little-endian
//        4     4  frame content size, 64
//        8     4  record magic "BDTR"
//       12     4  record version, 1
//       16     8  old file size, little-endian
//       24    16  old file hash (content_hash.h)
//       40     8  new file size
//       48    16  new file hash
//       64     8  seal: XXH3-64 of bytes [0, 64)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/content_hash.h"

namespace bindelta {

inline constexpr std::size_t kTrailerSize = 72;
inline constexpr std::uint32_t kTrailerVersion = 1;

struct PatchTrailer {
  std::uint64_t old_size = 0;
  ContentHash old_hash{};
  std::uint64_t new_size = 0;
  ContentHash new_hash{};

  friend bool operator==(const PatchTrailer&, const PatchTrailer&) = default;
};

using TrailerBytes = std::array<std::uint8_t, kTrailerSize>;

[[nodiscard]] TrailerBytes encode_trailer(const PatchTrailer& trailer) noexcept;

enum class TrailerState : std::uint8_t {
  absent,       // the bytes are no trailer: a patch of the plain format
  valid,        // decoded into the result
  damaged,      // a trailer by its magic, but its fields do not hold together
  unsupported,  // a sound trailer of a later version
};

struct DecodedTrailer {
  TrailerState state = TrailerState::absent;
  PatchTrailer trailer;
};

// How many bytes of a frame's start begins_trailer_record looks at.
inline constexpr std::size_t kTrailerRecordHead = 12;

// Whether the frame that starts `head` is a trailer record by either of its
// magics. A trailer belongs only at the very end of a patch: a record
// anywhere else is damage, not a frame to pass over. Looks at the first
// kTrailerRecordHead bytes (fewer when the patch ends sooner).
[[nodiscard]] bool begins_trailer_record(std::span<const std::uint8_t> head) noexcept;

// Reads the last kTrailerSize bytes of a patch (fewer when the patch is
// shorter, which is never a trailer). Bytes that carry either magic are
// taken for a trailer, so a damaged byte anywhere in one is reported as
// damage rather than passed over.
[[nodiscard]] DecodedTrailer decode_trailer(std::span<const std::uint8_t> tail) noexcept;

}  // namespace bindelta
