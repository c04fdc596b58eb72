// Where a byte sequence repeats itself with a short period, found in one
// pass, so that comparisons can cross such stretches in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"
#include "control/task_control.h"

namespace bindelta {

// The maximal stretches of a byte sequence with a period of at most
// kMaxPeriod bytes and a length of at least kMinLength bytes (find), or
// stretches of longer periods (find_long). Two sides that agree over one
// period inside stretches of the same period agree up to the end of the
// shorter stretch.
class PeriodicRuns {
 public:
  static constexpr std::uint64_t kMaxPeriod = 64;
  static constexpr std::uint64_t kMinLength = 128;
  // The granule of the map that says where runs may be.
  static constexpr unsigned kBlockShift = 8;

  // bytes[i] == bytes[i + period] for every i in [start, end - period), and
  // no smaller period holds over the stretch.
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t period = 0;
  };

  // Reads `bytes` from start to end once. Fails with "out of memory" or,
  // once `control` (may be null) is cancelled, with its `cancelled` error.
  [[nodiscard]] static IoResult<PeriodicRuns> find(std::span<const std::uint8_t> bytes,
                                                   const TaskControl* control = nullptr) noexcept;

  // Stretches of at least kMinLongLength bytes outside `short_runs` (those
  // of `bytes`) with a period above kMaxPeriod and at most kMaxLongPeriod:
  // there `period` is one period of the stretch, not always the least, and
  // the runs do not overlap. About one pass over `bytes`; stops early, with
  // the runs found so far, once `control` (may be null) is cancelled. Fails
  // only with "out of memory".
  static constexpr std::uint64_t kMaxLongPeriod = 4096;
  static constexpr std::uint64_t kMinLongLength = 3 * kMaxLongPeriod;
  [[nodiscard]] static IoResult<PeriodicRuns> find_long(std::span<const std::uint8_t> bytes,
                                                        const PeriodicRuns& short_runs,
                                                        const TaskControl* control = nullptr) noexcept;

  // The run with the greatest start at or before `position`, when it
  // reaches past `position`; otherwise null.
  [[nodiscard]] const Run* around(std::uint64_t position) const noexcept;
  // False when no run covers any byte of the 256-byte block that holds
  // `position`: a cheap test before around().
  [[nodiscard]] bool may_hold(std::uint64_t position) const noexcept {
    const std::uint64_t block = position >> kBlockShift;
    return block / 64 < blocks_.size() && ((blocks_[block / 64] >> (block % 64)) & 1) != 0;
  }
  [[nodiscard]] std::span<const Run> runs() const noexcept { return {runs_.data(), count_}; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

 private:
  [[nodiscard]] IoStatus append(const Run& run) noexcept;
  [[nodiscard]] IoStatus map_blocks(std::uint64_t size) noexcept;

  HeapArray<Run> runs_;
  std::size_t count_ = 0;
  HeapArray<std::uint64_t> blocks_;  // bit b: block b meets a run
};

// The short-period runs of both inputs of a search (PeriodicRuns::find).
struct InputRuns {
  PeriodicRuns old_runs;
  PeriodicRuns new_runs;

  // On up to `threads` threads (one input each), the calling thread
  // among them.
  [[nodiscard]] static IoResult<InputRuns> find(std::span<const std::uint8_t> old,
                                                std::span<const std::uint8_t> new_bytes,
                                                const TaskControl* control = nullptr, unsigned threads = 1) noexcept;
};

}  // namespace bindelta
