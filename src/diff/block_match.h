// The first step of the compact search on files that mostly repeat each
// other: the old file's blocks (every B-th position, B bytes each) in a hash
// table, and a rolling-hash scan of the new file that finds every stretch of
// at least one whole old block, verified byte for byte and extended both
// ways. Costs the table (two to four 32-bit slots per block: 32 MiB for an
// old file of 100 MiB at B = 32) and the covers found, rather than the
// suffix array of the whole old file.
#pragma once

#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "control/task_control.h"

namespace bindelta {

// new[new_begin, new_begin + length) == old[old_begin, old_begin + length).
struct Cover {
  std::uint64_t new_begin = 0;
  std::uint64_t old_begin = 0;
  std::uint64_t length = 0;

  [[nodiscard]] std::uint64_t new_end() const noexcept { return new_begin + length; }
  // The alignment: old position minus new position.
  [[nodiscard]] std::int64_t offset() const noexcept {
    return static_cast<std::int64_t>(old_begin) - static_cast<std::int64_t>(new_begin);
  }
  friend bool operator==(const Cover&, const Cover&) = default;
};

// A growable list of covers that reports "out of memory".
class CoverList {
 public:
  [[nodiscard]] IoStatus push(const Cover& cover) noexcept;
  [[nodiscard]] std::span<const Cover> span() const noexcept {
    return {reinterpret_cast<const Cover*>(bytes_.data()), bytes_.size() / sizeof(Cover)};
  }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() / sizeof(Cover); }

 private:
  ByteBuffer bytes_;
};

struct BlockScanSettings {
  // Bytes per old block (at least 4); doubled as often as needed to keep
  // the block count below 2^26, so that a slot keeps enough bits to tell
  // blocks apart.
  std::uint64_t block_size = 32;
  // The scan gives up as soon as more than this many new bytes are
  // certain to stay outside every cover.
  std::uint64_t max_uncovered = 0;
  unsigned threads = 1;
  const TaskControl* control = nullptr;
};

struct BlockCovers {
  // Sorted by new position, disjoint in new, each of at least one byte;
  // neighbours on the same alignment that touch are joined.
  CoverList covers;
  std::uint64_t covered = 0;  // new bytes inside them
  bool complete = false;      // false: the scan gave up, covers is empty
};

// The covers of `new_bytes` by stretches of `old`, or an incomplete result
// once more than settings.max_uncovered new bytes are sure to be left out.
// The same covers for every thread count. Fails with "out of memory" or
// the control's `cancelled` error.
[[nodiscard]] IoResult<BlockCovers> find_block_covers(std::span<const std::uint8_t> old,
                                                      std::span<const std::uint8_t> new_bytes,
                                                      const BlockScanSettings& settings) noexcept;

}  // namespace bindelta
