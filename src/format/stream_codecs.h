// The codecs of the second patch format (docs/format-2.md): each block of a
// stream is stored, or compressed with zstd, LZMA2 (raw, its one property
// byte first), bzip2, or as zero runs: the run lengths and the bytes
// between them, each through LZMA2. Encoding takes a whole block; decoding
// is incremental, so that a reader holds no block whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"

namespace bindelta {

enum class StreamCodec : std::uint8_t {
  stored = 0,
  zstd = 1,
  lzma2 = 2,
  bzip2 = 3,
  zero_runs = 4,  // two LZMA2 parts: the run lengths, then the other bytes
};
inline constexpr std::uint8_t kStreamCodecCount = 5;

// The most raw bytes one block holds, and so the largest LZMA2 dictionary
// a reader allocates for one.
inline constexpr std::uint64_t kMaxBlockRawSize = std::uint64_t{64} << 20;

struct CodecSettings {
  int zstd_level = 19;
  std::uint32_t lzma2_preset = 6;  // 0..9
  bool lzma2_extreme = false;
};

// A block's packed bytes; for zero_runs the first `first_part` of them are
// the run lengths' LZMA2 stream.
struct PackedBlock {
  StreamCodec codec = StreamCodec::stored;
  ByteBuffer bytes;
  std::uint64_t first_part = 0;
};

// `raw` (at most kMaxBlockRawSize bytes) packed with `codec`. "out of
// memory" when a codec's state or the output cannot be had.
[[nodiscard]] IoResult<PackedBlock> encode_block(StreamCodec codec, std::span<const std::uint8_t> raw,
                                                 const CodecSettings& settings) noexcept;

// The memory encode_block takes at most for a block of `raw_size` bytes.
[[nodiscard]] std::uint64_t encoding_memory(StreamCodec codec, std::uint64_t raw_size,
                                            const CodecSettings& settings) noexcept;

// One step of a decoder: how much of the input it took, how much output it
// made, and whether its stream has ended.
struct DecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;
};

// An incremental decoder of one packed stream of stored, zstd, LZMA2 or
// bzip2 bytes (a zero_runs block is two LZMA2 streams). Bytes that are no
// valid stream are "invalid data"; an LZMA2 dictionary larger than the
// block needs, "invalid data" too, so that no block makes a reader take
// more than its own size.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  [[nodiscard]] virtual IoResult<DecodeStep> decode(std::span<const std::uint8_t> input,
                                                    std::span<std::uint8_t> output) noexcept = 0;

 protected:
  StreamDecoder() = default;
};

// A decoder for a stream of `codec` that decodes to `raw_size` bytes.
// "out of memory" when its state cannot be had.
[[nodiscard]] IoResult<std::unique_ptr<StreamDecoder>> open_decoder(StreamCodec codec, std::uint64_t raw_size) noexcept;

// The memory a decoder of a stream of `raw_size` bytes may take.
[[nodiscard]] std::uint64_t block_decoding_memory(StreamCodec codec, std::uint64_t raw_size) noexcept;

}  // namespace bindelta
