#include "patch/frame_header.h"

#include <algorithm>
#include <array>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "format/trailer.h"

namespace bindelta {
namespace {

constexpr std::size_t kBlockHeaderSize = 3;
constexpr std::size_t kChecksumSize = 4;
constexpr unsigned kRleBlock = 1;
constexpr unsigned kReservedBlock = 3;

// The last bytes read from the patch, read again only when a header lies
// outside them.
class HeaderWindow {
 public:
  HeaderWindow(PositionedBytes& patch, std::uint64_t size) noexcept : patch_(patch), size_(size) {}

  // Up to `want` bytes at `offset`; fewer only where the patch ends.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> at(std::uint64_t offset, std::size_t want) noexcept {
    const std::uint64_t wanted_end = std::min(size_, offset + want);
    if (offset < start_ || wanted_end > start_ + count_) {
      start_ = offset;
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size(), size_ - offset));
      BD_TRY(count, patch_.read_at(offset, std::span(bytes_).first(length)));
      count_ = *count;
    }
    const std::size_t from = static_cast<std::size_t>(offset - start_);
    return std::span<const std::uint8_t>(bytes_).subspan(from, std::min(want, count_ - std::min(from, count_)));
  }

 private:
  PositionedBytes& patch_;
  std::uint64_t size_;
  std::array<std::uint8_t, 4096> bytes_{};
  std::uint64_t start_ = 0;
  std::size_t count_ = 0;
};

// The offset after the blocks of a data frame whose first block begins at
// `offset`, or nullopt when they run past the patch or a block is invalid.
IoResult<std::optional<std::uint64_t>> end_of_blocks(HeaderWindow& window, std::uint64_t offset,
                                                     std::uint64_t size) noexcept {
  for (;;) {
    BD_TRY(head, window.at(offset, kBlockHeaderSize));
    if (head->size() < kBlockHeaderSize) return std::nullopt;
    const std::uint32_t word = (*head)[0] | ((*head)[1] << 8) | (std::uint32_t{(*head)[2]} << 16);
    const unsigned type = (word >> 1) & 3;
    if (type == kReservedBlock) return std::nullopt;
    offset += kBlockHeaderSize + (type == kRleBlock ? 1 : word >> 3);
    if (offset > size) return std::nullopt;
    if ((word & 1) != 0) return offset;
  }
}

}  // namespace

IoResult<std::size_t> SpanBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> into) noexcept {
  if (offset >= bytes_.size()) return 0;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bytes_.size() - offset));
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count, into.begin());
  return count;
}

IoResult<FrameLayout> walk_frames(PositionedBytes& patch, std::uint64_t size) noexcept {
  HeaderWindow window(patch, size);
  FrameLayout layout;
  std::uint64_t offset = 0;
  while (offset < size) {
    BD_TRY(head, window.at(offset, ZSTD_FRAMEHEADERSIZE_MAX));
    // A record cut short is a cut patch, not a stray trailer.
    if (begins_trailer_record(*head)) {
      layout.stray_trailer = size - offset > kTrailerSize;
      layout.last_trailer = size - offset == kTrailerSize;
      break;
    }
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, head->data(), head->size()) != 0) break;
    if (header.frameType == ZSTD_skippableFrame) {
      // libzstd leaves headerSize 0 for these.
      if (header.frameContentSize > size - offset - ZSTD_SKIPPABLEHEADERSIZE) break;
      offset += ZSTD_SKIPPABLEHEADERSIZE + header.frameContentSize;
      continue;
    }
    if (!layout.data) layout.data = FrameFacts{.checksum = header.checksumFlag != 0};
    BD_TRY(blocks_end, end_of_blocks(window, offset + header.headerSize, size));
    if (!*blocks_end) break;
    offset = **blocks_end + (header.checksumFlag != 0 ? kChecksumSize : 0);
  }
  return layout;
}

}  // namespace bindelta
