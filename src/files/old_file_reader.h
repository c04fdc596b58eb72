// The old bytes of a regular file, read where the patch points with pread
// (ReadFile at an offset on Windows), so that applying a patch holds no more
// of the old file than one stretch of it, whatever its size. Never a
// mapping: a file truncated under one kills the process with SIGBUS, a read
// sees a short count instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "base/old_bytes.h"
#include "files/file_access.h"

namespace bindelta {
class TaskControl;

// How the old file is read. An entry of a patch between two builds of a
// program often adds only a few dozen bytes, and its neighbours land
// anywhere in the old file: a read for each would cost far more than the
// bytes it brings. So adds are deferred, kept by the stretch of the file
// they read, and made for a whole stretch with one read when they are
// settled: the more rebuilt bytes are gathered between settles, the fewer
// times each stretch is read. The defaults are for_file's for a file of up
// to 64 MiB.
struct OldReadShape {
  unsigned stretch_log = 18;                                // the stretches' size is 2^stretch_log bytes
  std::size_t deferred_adds = (std::size_t{8} << 20) / 48;  // the adds kept before they must be settled
  std::size_t gathered = std::size_t{8} << 20;              // gathered_bytes()

  // The shape for an old file of `size` bytes, in a process that may still
  // take `available` bytes: it gathers an eighth of the file, between 8
  // and 32 MiB (fewer bytes read each stretch again more often, more leave
  // fewer of them in the processor's caches), with as many adds kept as
  // such patches need for them; but together they take at most a quarter
  // of `available`, and at least a stretch's worth.
  [[nodiscard]] static OldReadShape for_file(std::uint64_t size, std::size_t available) noexcept;
};

class OldFileReader final : public OldBytes {
 public:
  // The first `size` bytes of `file` (which must outlive this), read as
  // `shape` says (its numbers at least 1). Files of more than 2^16
  // stretches are read in larger ones, so that what is kept for each
  // stretch stays small. A settle stops with the `cancelled` failure before
  // the read of a stretch once `control` (may be null; it must outlive
  // this) is cancelled: a settle may read the whole file. "out of memory"
  // when the buffers cannot be had.
  [[nodiscard]] static IoResult<OldFileReader> open(const FileDescriptor& file, std::uint64_t size,
                                                    OldReadShape shape = {},
                                                    const TaskControl* control = nullptr) noexcept;

  [[nodiscard]] std::uint64_t size() const noexcept override { return size_; }
  // At most a stretch's size of bytes from `offset` on, read with one
  // pread: for reading the file in order. A read that ends before `size`
  // fails with kind input_changed; a failed pread with its errno.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t most) noexcept override;
  // Defers the add; settles first when no more can be kept.
  [[nodiscard]] IoStatus add_to(std::uint64_t offset, std::span<std::uint8_t> target) noexcept override;
  // Reads, for each stretch that deferred adds read, the part of it they
  // read, in the file's order, and makes them. Failures as view()'s; the
  // adds are dropped either way.
  [[nodiscard]] IoStatus settle() noexcept override;
  void drop_deferred() noexcept override;
  [[nodiscard]] std::size_t gathered_bytes() const noexcept override { return gathered_; }

 private:
  // A deferred add: `length` old bytes from `within` its stretch on, onto
  // `target`.
  struct Add {
    std::uint8_t* target;
    std::uint32_t within;
    std::uint32_t length;
  };
  // The deferred adds are kept in blocks of this many, each stretch's
  // blocks chained, so that settling finds a stretch's adds together
  // without sorting them.
  static constexpr std::uint32_t kAddsPerBlock = 32;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  OldFileReader(const FileDescriptor& file, std::uint64_t size, unsigned stretch_log, std::size_t gathered,
                const TaskControl* control) noexcept
      : file_(&file), size_(size), stretch_log_(stretch_log), gathered_(gathered), control_(control) {}
  [[nodiscard]] std::size_t stretch_size() const noexcept { return std::size_t{1} << stretch_log_; }
  // Fills the first `count` bytes of the stretch buffer from `offset` on.
  [[nodiscard]] IoStatus read_into_buffer(std::uint64_t offset, std::size_t count) noexcept;
  // Where the next add of stretch `stretch` goes; null when its last block
  // is full and every other block is taken.
  [[nodiscard]] Add* next_slot(std::size_t stretch) noexcept;
  [[nodiscard]] IoStatus settle_stretch(std::size_t stretch) noexcept;

  const FileDescriptor* file_;
  std::uint64_t size_;
  unsigned stretch_log_;
  std::size_t gathered_;
  const TaskControl* control_;
  HeapArray<std::uint8_t> buffer_;       // one stretch
  HeapArray<Add> adds_;                  // the blocks, each kAddsPerBlock adds
  HeapArray<std::uint32_t> next_block_;  // per block: the stretch's next block, or kNone
  std::uint32_t blocks_taken_ = 0;
  // Per stretch: its first and last block (kNone for none) and how many
  // adds the last holds.
  HeapArray<std::uint32_t> first_block_;
  HeapArray<std::uint32_t> last_block_;
  HeapArray<std::uint32_t> last_fill_;
  bool pending_ = false;
};

}  // namespace bindelta
