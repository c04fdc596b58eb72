/*
 * Builds a whole patch in memory: splits the control stream, cuts each part into blocks, packs
 * them, and puts the encoded header in front of the payload. The header is encoded last because
 * its block entries hold the packed sizes. A stream that the splitter can't finish gives an empty
 * result, while other failures abort.
 */
#include "support/split_patches.h"

#include <algorithm>
#include <cstdlib>

#include "diff/split_patch_writer.h"
#include "format/content_hash.h"
#include "format/patch_header.h"

namespace bindelta::support {
namespace {

template <class T>
T must(IoResult<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

}  // namespace

Bytes split_patch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                  std::span<const std::uint8_t> stream, StreamCodec codec, std::size_t block) {
  StreamSplitter splitter;
  if (!splitter.write_all(stream)) std::abort();
  if (!splitter.finish()) return {};
  PatchHeader header;
  header.files = PatchTrailer{old.size(), hash_of(old), new_bytes.size(), hash_of(new_bytes)};
  Bytes payload;
  for (std::size_t which = 0; which < kPatchStreamCount; ++which) {
    const auto raw = splitter.stream(static_cast<PatchStream>(which)).bytes();
    // Rounds up, so 10 bytes in blocks of 4 make 3 entries and an empty stream makes none; `block`
    // must not be 0.
    const std::size_t count = (raw.size() + block - 1) / block;
    header.blocks[which] = must(HeapArray<BlockEntry>::zeroed(count));
    for (std::size_t i = 0; i < count; ++i) {
      // The last block takes what is left, here 2 bytes.
      const auto part = raw.subspan(i * block, std::min(block, raw.size() - i * block));
      const PackedBlock packed = must(encode_block(codec, part, CodecSettings{3, 1, false}));
      header.blocks[which][i] = BlockEntry{codec, part.size(), packed.bytes.size(), packed.first_part};
      payload.insert(payload.end(), packed.bytes.data(), packed.bytes.data() + packed.bytes.size());
    }
  }
  const ByteBuffer encoded = must(encode_patch_header(header));
  Bytes patch(encoded.data(), encoded.data() + encoded.size());
  return joined(std::move(patch), payload);
}

}  // namespace bindelta::support
