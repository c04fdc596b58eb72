// The second patch format's writer (docs/format-2.md): the control stream
// a search writes, split into its three streams, each cut into blocks that
// are packed with every codec that may suit them, side by side on the
// diff's threads; the smallest of each is kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"
#include "format/control_block.h"
#include "format/patch_header.h"
#include "format/stream_codecs.h"
#include "format/trailer.h"

namespace bindelta {

// The level a diff of this format takes when none is given: the highest
// below LZMA2's extreme variant, which packs executables' streams 1-2%
// smaller in twice to three times the diff's time (docs/format-2.md).
inline constexpr int kSplitDefaultLevel = 18;
// The most raw bytes of a block. Independent blocks let the codecs run
// side by side and bound a reader's dictionaries (three blocks at a time),
// at a small cost in size: on a 37 MB literal stream, 1.5% against one
// block (and 3% for blocks of 16 MiB).
inline constexpr std::size_t kSplitBlockSize = std::size_t{32} << 20;
// Below level 20 a stream of one block is cut into up to kParallelBlocks blocks of
// at least kMinParallelBlock bytes, so that a stream of a few MiB does not
// leave every other thread waiting for its one LZMA2 job (the extreme
// presets take about a second per 3 MB of sparse differences): 1.7% larger
// on the difference stream of a 10 MB executable, for a quarter of the
// time.
inline constexpr std::size_t kParallelBlocks = 4;
inline constexpr std::size_t kMinParallelBlock = std::size_t{2} << 20;

// The raw size of each block (the last may be smaller) of a stream of
// `size` bytes at `level`: the fewest blocks within kSplitBlockSize (or,
// below level 20, the parallel cut of a stream that fits in one), of equal
// size to a byte.
[[nodiscard]] std::size_t split_block_size(std::size_t size, int level) noexcept;

// What `level` (1..22) asks of the codecs: LZMA2 preset min(9, ceil(level /
// 2)), extreme from 19; zstd at the level, tried only below 10.
struct SplitCodecChoice {
  CodecSettings codecs;
  bool try_zstd = false;
};
[[nodiscard]] SplitCodecChoice split_codec_choice(int level) noexcept;

// A sink for the plain control stream that keeps its three streams apart:
// the triples as varints, the difference bytes, the literal bytes. Takes
// the stream in any pieces.
class StreamSplitter final : public ByteSink {
 public:
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;
  // "unexpected end of file" when the stream stopped inside an entry.
  [[nodiscard]] IoStatus finish() const noexcept;
  [[nodiscard]] const ByteBuffer& stream(PatchStream which) const noexcept {
    return streams_[static_cast<std::size_t>(which)];
  }

 private:
  ByteBuffer streams_[kPatchStreamCount];
  ControlBlock block_{};
  std::size_t block_at_ = 0;
  std::uint64_t add_left_ = 0;
  std::uint64_t copy_left_ = 0;
};

// The memory write_split_patch takes for streams of about `new_size` bytes
// on `threads` threads, beside the splitter's own.
[[nodiscard]] std::uint64_t split_patch_memory(int level, std::uint64_t new_size, unsigned threads) noexcept;

// The transform both files were given before the search, as the header
// records it.
struct TransformRecord {
  TransformId id = TransformId::none;
  ByteBuffer parameters;
};

// Packs the splitter's streams on up to `threads` threads (the caller's
// included) and writes the header naming `files` and `transform`, then the
// blocks, to `output`. The phase `compressing` of `control`, polled before each
// block's codec; the first failure of a codec or of the output.
[[nodiscard]] IoStatus write_split_patch(const StreamSplitter& streams, const PatchTrailer& files,
                                         const TransformRecord& transform, ByteSink& output, int level,
                                         unsigned threads, TaskControl* control = nullptr) noexcept;

}  // namespace bindelta
