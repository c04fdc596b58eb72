/*
 * Keeps recently read blocks of the old file in a fixed set of slots, each block having just one
 * slot it can be in. view finds the block of an offset and slot_of reads it when the slot holds
 * another, which overwrites what was there. A span from view therefore lasts only until a later
 * view needs its slot.
 */
#include "files/old_file_window.h"

#include <algorithm>
#include <limits>

#include "files/input_file.h"

namespace bindelta {

IoResult<OldFileWindow> OldFileWindow::open(const FileDescriptor& file, std::uint64_t size,
                                            OldWindowShape shape) noexcept {
  shape.block_size = std::max<std::size_t>(shape.block_size, 1);
  // No more slots than a quarter of the file's blocks: slots for all of
  // them would hold the whole file again.
  const std::uint64_t file_blocks = size / shape.block_size / 4 + 1;
  shape.blocks = static_cast<std::size_t>(std::clamp<std::uint64_t>(shape.blocks, 1, file_blocks));
  if (shape.blocks > std::numeric_limits<std::size_t>::max() / shape.block_size) {
    return std::unexpected(out_of_memory_error());
  }
  OldFileWindow old(file, size, shape);
  BD_TRY(bytes, HeapArray<std::uint8_t>::zeroed(shape.blocks * shape.block_size));
  // Zero marks each slot as empty, which is why held_ stores the block number plus 1.
  BD_TRY(held, HeapArray<std::uint64_t>::zeroed(shape.blocks));
  old.bytes_ = std::move(*bytes);
  old.held_ = std::move(*held);
  return old;
}

IoResult<std::span<const std::uint8_t>> OldFileWindow::view(std::uint64_t offset, std::size_t most) noexcept {
  if (!holds(size_, offset, most)) return std::unexpected(unexpected_end_error());
  const std::uint64_t block = offset / shape_.block_size;
  const auto within = static_cast<std::size_t>(offset % shape_.block_size);
  BD_TRY(slot, slot_of(block));
  const std::uint8_t* start = bytes_.data() + *slot * shape_.block_size + within;
  // Stops at the block's end, so callers must loop: with 4096-byte blocks, offset 10000 lies 1808
  // into block 2 and yields at most 2288 bytes.
  return std::span<const std::uint8_t>(start, std::min(most, shape_.block_size - within));
}

IoResult<std::size_t> OldFileWindow::slot_of(std::uint64_t block) noexcept {
  const auto slot = static_cast<std::size_t>(block % shape_.blocks);
  if (held_[slot] == block + 1) return slot;
  // Cleared before the read, since a failed one may leave the slot's old bytes partly overwritten.
  held_[slot] = 0;
  const std::uint64_t begin = block * shape_.block_size;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(shape_.block_size, size_ - begin));
  BD_TRY(count, read_at(*file_, begin, bytes_.span().subspan(slot * shape_.block_size, wanted)));
  if (*count < wanted) return std::unexpected(input_changed_error());
  held_[slot] = block + 1;
  return slot;
}

}  // namespace bindelta
