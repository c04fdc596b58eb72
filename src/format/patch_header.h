// The header of a patch of the second format (docs/format-2.md): the files
// it joins, the transform both were given, and where each block of its
// three streams lies and how it is packed, sealed by a hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "format/stream_codecs.h"
#include "format/trailer.h"

namespace bindelta {

inline constexpr std::array<std::uint8_t, 4> kPatchHeaderMagic = {0x89, 'B', 'D', 'P'};
inline constexpr std::uint32_t kPatchHeaderVersion = 2;
// Magic, version and header size: what a reader takes first.
inline constexpr std::size_t kPatchHeaderLead = 12;
inline constexpr std::size_t kMinPatchHeaderSize = 73;
inline constexpr std::size_t kMaxPatchHeaderSize = std::size_t{16} << 20;
inline constexpr std::size_t kMaxBlocksPerStream = std::size_t{1} << 20;
inline constexpr std::size_t kMaxTransformParameters = std::size_t{64} << 10;

// The three streams, in the order their blocks follow the header.
enum class PatchStream : std::uint8_t { triples = 0, differences = 1, literals = 2 };
inline constexpr std::size_t kPatchStreamCount = 3;

// Transforms of both files before the search; 0 is none. x86_64 is the
// code transform of x86_code_transform.h, whose parameters are the old and
// new file's code ranges.
enum class TransformId : std::uint8_t { none = 0, x86_64 = 1 };

struct BlockEntry {
  StreamCodec codec = StreamCodec::stored;
  std::uint64_t raw_size = 0;
  std::uint64_t packed_size = 0;
  std::uint64_t first_part = 0;  // zero_runs only: the packed size of the run lengths
};

struct PatchHeader {
  PatchTrailer files;  // the old and new sizes and hashes
  TransformId transform = TransformId::none;
  ByteBuffer transform_parameters;
  std::array<HeapArray<BlockEntry>, kPatchStreamCount> blocks;
  std::size_t size = 0;  // of the encoded header, seal included (set by decode)

  [[nodiscard]] std::span<const BlockEntry> stream(PatchStream which) const noexcept {
    return blocks[static_cast<std::size_t>(which)].span();
  }
  // The packed bytes of every block.
  [[nodiscard]] std::uint64_t payload_size() const noexcept;
};

// Whether `head` (the patch's first bytes, at least 4) begins with the
// magic of this format.
[[nodiscard]] bool is_patch_header(std::span<const std::uint8_t> head) noexcept;

// The header size the lead (the first kPatchHeaderLead bytes) gives: the
// unsupported version's failure (kind trailer_version) for another
// version, "Patch header is damaged" (invalid_data) for a size out of
// bounds.
[[nodiscard]] IoResult<std::size_t> header_size_of(std::span<const std::uint8_t, kPatchHeaderLead> lead) noexcept;

// The whole header, lead and seal included.
[[nodiscard]] IoResult<ByteBuffer> encode_patch_header(const PatchHeader& header) noexcept;

// Decodes the header's `bytes` (exactly the size header_size_of gave):
// "Patch header is damaged" unless the seal holds and every field is in
// the bounds above; an unknown transform fails as an unknown version.
[[nodiscard]] IoResult<PatchHeader> decode_patch_header(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace bindelta
