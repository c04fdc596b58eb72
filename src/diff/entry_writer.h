// The emission half of a difference search, shared by every search: given
// where an entry ends (the scan position and the match found there) and how
// far the two alignments reach into the gap, it settles the overlap, writes
// the control block, the add bytes and the copy bytes, and remembers where
// the next entry starts.
#pragma once

#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "diff/match.h"
#include "diff/new_bytes_releaser.h"

namespace bindelta {

// How far the gap between two matches is covered by each alignment.
struct Extension {
  std::uint64_t forward = 0;   // from the previous match: the add length
  std::uint64_t backward = 0;  // back from the new match
};

class EntryWriter {
 public:
  // All three must outlive the writer; `releaser` may be null.
  EntryWriter(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& sink,
              NewBytesReleaser* releaser = nullptr) noexcept
      : old_(old), new_(new_bytes), sink_(sink), releaser_(releaser) {}

  // Where the previous entry's alignment continues: new[last_scan()] pairs
  // with old[last_pos()]. Forward extensions start here.
  [[nodiscard]] std::uint64_t last_scan() const noexcept { return last_scan_; }
  [[nodiscard]] std::uint64_t last_pos() const noexcept { return last_pos_; }

  // Writes the entry that ends at new position `scan`, where `match` begins
  // (scan == new size for the final entry), as three write_all calls: the
  // control block, the add bytes, the copy bytes. `extension` holds the
  // reaches of the two alignments, forward within [last_scan, scan) and
  // old, backward within [last_scan, scan) and [0, match.position); where
  // they overlap, the split that favours the forward alignment most is
  // chosen. Returns the sink's first failure unchanged, or "out of memory"
  // when the add buffer cannot grow.
  [[nodiscard]] IoStatus write(std::uint64_t scan, const Match& match, Extension extension) noexcept;

 private:
  void resolve_overlap(std::uint64_t scan, const Match& match, Extension& extension) const noexcept;
  [[nodiscard]] IoStatus write_add_bytes(std::uint64_t length) noexcept;
  void release_behind() noexcept;

  std::span<const std::uint8_t> old_;
  std::span<const std::uint8_t> new_;
  ByteSink& sink_;
  NewBytesReleaser* releaser_;
  ByteBuffer add_buffer_;       // reused; grows to the largest add length
  std::uint64_t released_ = 0;  // new bytes before this are let go
  std::uint64_t last_scan_ = 0;
  std::uint64_t last_pos_ = 0;
};

}  // namespace bindelta
