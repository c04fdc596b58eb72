/*
 * Serves old bytes in two ways: view reads a range at once, while add_to only records where old
 * bytes are to be added, in chains of blocks kept per stretch of the file. settle then walks the
 * stretches in ascending order, reads the needed part of each with one read and makes its adds.
 * Both ways fill the same buffer, so a span from view lasts only until the next call that reads. A
 * target given to add_to must stay valid until its add is settled or dropped.
 */
#include "files/old_file_reader.h"

#include <algorithm>
#include <limits>

#include "control/task_control.h"
#include "files/input_file.h"

namespace bindelta {
namespace {

// Past this many stretches they grow instead: what is kept per stretch
// stays below a few hundred KiB and a settle's walk over them short.
constexpr std::uint64_t kMostStretches = std::uint64_t{1} << 16;
// Keeps an add's `within` and `length`, and their sum of at most 2^30, inside 32 bits.
constexpr unsigned kLargestStretchLog = 30;

// A deferred add of a patch between two builds of a program stands for 48
// rebuilt bytes or more on average (~64 on a 100 MiB native module), and
// takes 16 bytes: the adds kept for the gathered bytes take a third more.
constexpr std::size_t kGatheredPerAdd = 48;
constexpr std::uint64_t kLeastGathered = std::uint64_t{8} << 20;
constexpr std::uint64_t kMostGathered = std::uint64_t{32} << 20;

}  // namespace

OldReadShape OldReadShape::for_file(std::uint64_t size, std::size_t available) noexcept {
  OldReadShape shape;
  const std::uint64_t wanted = std::clamp<std::uint64_t>(size / 8, kLeastGathered, kMostGathered);
  // Three quarters of a quarter, since the adds take a third more. With 32 MiB available the share
  // is 6 MiB; its 131072 adds of 16 bytes take another 2 MiB, 8 MiB together.
  const std::size_t share = std::max(available / 4 / 4 * 3, std::size_t{1} << shape.stretch_log);
  shape.gathered = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, share));
  shape.deferred_adds = std::max<std::size_t>(shape.gathered / kGatheredPerAdd, 1);
  return shape;
}

IoResult<OldFileReader> OldFileReader::open(const FileDescriptor& file, std::uint64_t size, OldReadShape shape,
                                            const TaskControl* control) noexcept {
  // At the default 2^18 bytes a file of 16 GiB would have 2^16 stretches, so it moves to 2^19 and
  // gets 32769.
  unsigned stretch_log = std::clamp(shape.stretch_log, 0U, kLargestStretchLog);
  while (stretch_log < kLargestStretchLog && (size >> stretch_log) >= kMostStretches) ++stretch_log;
  // One more than the quotient, for a partial last stretch; an empty file still gets one.
  const auto stretches = static_cast<std::size_t>((size >> stretch_log) + 1);
  // Capped below kNone, so that no block's index can be taken for the end of a chain.
  const std::size_t blocks = std::clamp<std::size_t>(shape.deferred_adds / kAddsPerBlock, 1, kNone - 1);
  OldFileReader old(file, size, stretch_log, std::max<std::size_t>(shape.gathered, 1), control);
  BD_TRY(buffer, HeapArray<std::uint8_t>::zeroed(static_cast<std::size_t>(
                     std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), old.stretch_size()))));
  BD_TRY(adds, HeapArray<Add>::zeroed(blocks * kAddsPerBlock));
  BD_TRY(next_block, HeapArray<std::uint32_t>::zeroed(blocks));
  BD_TRY(first_block, HeapArray<std::uint32_t>::zeroed(stretches));
  BD_TRY(last_block, HeapArray<std::uint32_t>::zeroed(stretches));
  BD_TRY(last_fill, HeapArray<std::uint32_t>::zeroed(stretches));
  old.buffer_ = std::move(*buffer);
  old.adds_ = std::move(*adds);
  old.next_block_ = std::move(*next_block);
  old.first_block_ = std::move(*first_block);
  old.last_block_ = std::move(*last_block);
  old.last_fill_ = std::move(*last_fill);
  // Zeroed entries would name block 0 as the first of each stretch.
  std::ranges::fill(old.first_block_.span(), kNone);
  return old;
}

IoStatus OldFileReader::read_into_buffer(std::uint64_t offset, std::size_t count) noexcept {
  BD_TRY(read, read_at(*file_, offset, buffer_.span().first(count)));
  if (*read < count) return std::unexpected(input_changed_error());
  return {};
}

IoResult<std::span<const std::uint8_t>> OldFileReader::view(std::uint64_t offset, std::size_t most) noexcept {
  if (!holds(size_, offset, most)) return std::unexpected(unexpected_end_error());
  const std::size_t count = std::min(most, buffer_.size());
  BD_RETURN_IF_ERROR(read_into_buffer(offset, count));
  return std::span<const std::uint8_t>(buffer_.data(), count);
}

// A stretch's last_block_ and last_fill_ mean something only while its first_block_ is set, so
// that is looked at first. The slot returned already counts as filled and the caller must write
// it. Null leaves everything as it was, so the call can be repeated after a settle.
OldFileReader::Add* OldFileReader::next_slot(std::size_t stretch) noexcept {
  std::uint32_t block = first_block_[stretch] == kNone ? kNone : last_block_[stretch];
  if (block == kNone || last_fill_[stretch] == kAddsPerBlock) {
    if (blocks_taken_ == next_block_.size()) return nullptr;
    const std::uint32_t taken = blocks_taken_++;
    next_block_[taken] = kNone;
    if (block == kNone) {
      first_block_[stretch] = taken;
    } else {
      next_block_[block] = taken;
    }
    last_block_[stretch] = block = taken;
    last_fill_[stretch] = 0;
  }
  return &adds_[std::size_t{block} * kAddsPerBlock + last_fill_[stretch]++];
}

IoStatus OldFileReader::add_to(std::uint64_t offset, std::span<std::uint8_t> target) noexcept {
  if (!holds(size_, offset, target.size())) return std::unexpected(unexpected_end_error());
  while (!target.empty()) {
    const auto stretch = static_cast<std::size_t>(offset >> stretch_log_);
    const auto within = static_cast<std::size_t>(offset & (stretch_size() - 1));
    // An add that crosses the end of a stretch is split: with stretches of 2^18 bytes, 100 bytes
    // from offset 262100 become 44 in stretch 0 and 56 in stretch 1.
    const std::size_t count = std::min(target.size(), stretch_size() - within);
    Add* slot = next_slot(stretch);
    if (slot == nullptr) {
      BD_RETURN_IF_ERROR(settle());
      // Not null this time: settling freed the blocks, and there is at least one.
      slot = next_slot(stretch);
    }
    *slot = Add{target.data(), static_cast<std::uint32_t>(within), static_cast<std::uint32_t>(count)};
    pending_ = true;
    offset += count;
    target = target.subspan(count);
  }
  return {};
}

IoStatus OldFileReader::settle_stretch(std::size_t stretch) noexcept {
  // The part of the stretch the adds read: [low, high) within it.
  std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t high = 0;
  const auto each_add = [&](auto&& visit) {
    for (std::uint32_t block = first_block_[stretch]; block != kNone; block = next_block_[block]) {
      const std::uint32_t fill = block == last_block_[stretch] ? last_fill_[stretch] : kAddsPerBlock;
      const Add* adds = &adds_[std::size_t{block} * kAddsPerBlock];
      for (std::uint32_t k = 0; k < fill; ++k) visit(adds[k]);
    }
  };
  // The targets lie anywhere in the caller's batch: asking for them now
  // lets their cache misses overlap with one another and with the read.
  each_add([&](const Add& add) {
    low = std::min(low, add.within);
    high = std::max(high, add.within + add.length);
    __builtin_prefetch(add.target, 1);
    // add_to defers no empty add, so there is a last byte.
    __builtin_prefetch(add.target + add.length - 1, 1);
  });
  // The one read takes in the gaps between adds: 50 bytes at 100 and 20 at 300 make it 220 bytes
  // from 100 on, and the second add finds its bytes at 200 in the buffer.
  BD_RETURN_IF_ERROR(read_into_buffer((std::uint64_t{stretch} << stretch_log_) + low, high - low));
  each_add([&](const Add& add) { add_old_bytes(add.target, buffer_.data() + (add.within - low), add.length); });
  return {};
}

IoStatus OldFileReader::settle() noexcept {
  if (!pending_) return {};
  IoStatus settled;
  for (std::size_t stretch = 0; stretch < first_block_.size() && settled; ++stretch) {
    if (first_block_[stretch] == kNone) continue;
    settled = checkpoint(control_);
    if (settled) settled = settle_stretch(stretch);
  }
  // After a failure too: earlier stretches have already changed their targets, and adds kept for
  // another settle would be made twice.
  drop_deferred();
  return settled;
}

void OldFileReader::drop_deferred() noexcept {
  // Clearing the heads is enough; next_slot rewrites the other entries when it starts a chain.
  std::ranges::fill(first_block_.span(), kNone);
  blocks_taken_ = 0;
  pending_ = false;
}

}  // namespace bindelta
