// The old bytes of a regular file, read where the patch points with
// pread(2) into a few MiB of blocks, so that applying a patch holds no more
// of the old file than that, whatever its size. Never a mapping: a file
// truncated under one kills the process with SIGBUS, a read sees a short
// count instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "base/old_bytes.h"
#include "files/file_access.h"

namespace bindelta {

// The blocks the old file is read in, and how many are kept. An entry of a
// patch between two builds of a program often adds only a few dozen bytes
// and lands anywhere in the old file: small blocks cost each such entry
// little, and many of them keep much of its neighbourhood.
struct OldWindowShape {
  std::size_t block_size = std::size_t{4} << 10;
  std::size_t blocks = 8192;
};

class OldFileWindow final : public OldBytes {
 public:
  // The first `size` bytes of `file` (which must outlive this), read a
  // block of `shape` at a time (both numbers at least 1), of which at most
  // a quarter of the file's are kept. "out of memory" when the blocks
  // cannot be had.
  [[nodiscard]] static IoResult<OldFileWindow> open(const FileDescriptor& file, std::uint64_t size,
                                                    OldWindowShape shape = {}) noexcept;

  [[nodiscard]] std::uint64_t size() const noexcept override { return size_; }
  // At most the rest of the block that holds `offset`, read unless it is
  // kept. A read that ends before `size` fails with kind input_changed; a
  // failed pread with its errno.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t most) noexcept override;

 private:
  OldFileWindow(const FileDescriptor& file, std::uint64_t size, OldWindowShape shape) noexcept
      : file_(&file), size_(size), shape_(shape) {}
  // The slot that holds block `block`, read into it first unless it does.
  IoResult<std::size_t> slot_of(std::uint64_t block) noexcept;

  const FileDescriptor* file_;
  std::uint64_t size_;
  OldWindowShape shape_;
  // Block k of the file is kept, if at all, in slot k % blocks: entries
  // that move back and forth within a few MiB find their blocks there.
  HeapArray<std::uint8_t> bytes_;
  HeapArray<std::uint64_t> held_;  // per slot: block number + 1, 0 for none
};

}  // namespace bindelta
