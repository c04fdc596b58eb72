// The emission half of both searches: given where an entry ends (the scan
// position and the match found there) and how far the two alignments reach
// into the gap, it settles the overlap, writes the control block, the add
// bytes and the copy bytes, and remembers where the next entry starts.
#pragma once

#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"
#include "diff/extension.h"
#include "diff/match.h"

namespace bindelta {

class EntryWriter {
 public:
  // A writer that is given a control polls it, and tells it the progress,
  // every kCheckpointBytes of new bytes it writes.
  static constexpr std::uint64_t kCheckpointBytes = std::uint64_t{256} << 10;
  static constexpr std::uint64_t kPieceBytes = std::uint64_t{16} << 10;

  // All three must outlive the writer. Without a `control`, each entry
  // reaches the sink as three write_all calls: the control block, the add
  // bytes, the copy bytes; the caller polls between entries. With one (for
  // entries that may span most of the file), the add and the copy bytes go
  // in pieces of at most kPieceBytes each.
  EntryWriter(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
              TaskControl* control = nullptr) noexcept
      : old_(old), new_(new_bytes), sink_(sink), control_(control) {}

  // Where the previous entry's alignment continues: new[last_scan()] pairs
  // with old[last_pos()]. Forward extensions start here.
  [[nodiscard]] std::uint64_t last_scan() const noexcept { return last_scan_; }
  [[nodiscard]] std::uint64_t last_pos() const noexcept { return last_pos_; }

  // Writes the entry that ends at new position `scan`, where `match` begins
  // (scan == new size for the final entry). `extension` holds the reaches
  // of the two alignments, forward within [last_scan, scan) and old,
  // backward within [last_scan, scan) and [0, match.position); where they
  // overlap, the split that favours the forward alignment most is chosen.
  // Returns the sink's first failure unchanged, or "out of memory" when
  // the add buffer cannot grow.
  [[nodiscard]] IoStatus write(std::uint64_t scan, const Match& match, Extension extension) noexcept;

  // Writes the entry whose alignment reaches `add_length` bytes on from
  // last_scan(), copies new bytes up to `copy_end` and seeks to old
  // position `next_pos`. Fails as write does, or with `cancelled`.
  [[nodiscard]] IoStatus write_entry(std::uint64_t add_length, std::uint64_t copy_end, std::uint64_t next_pos) noexcept;

 private:
  void resolve_overlap(std::uint64_t scan, const Match& match, Extension& extension) const noexcept;
  [[nodiscard]] IoStatus write_add_bytes(std::uint64_t length) noexcept;
  [[nodiscard]] IoStatus write_copy_bytes(std::uint64_t begin, std::uint64_t end) noexcept;
  [[nodiscard]] std::uint64_t piece_limit(std::uint64_t length) const noexcept;
  [[nodiscard]] IoStatus passed(std::uint64_t position) noexcept;

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  ByteSink& sink_;
  TaskControl* control_;
  ByteBuffer add_buffer_;  // reused; grows to the largest piece of add bytes
  std::uint64_t last_scan_ = 0;
  std::uint64_t last_pos_ = 0;
  std::uint64_t next_checkpoint_ = kCheckpointBytes;
};

}  // namespace bindelta
