// diff_files: reads an old and a new file and writes the patch between them;
// diff_bytes: the same in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/buffers.h"
#include "control/task_control.h"
#include "diff/patch_writer.h"
#include "diff/search_options.h"
#include "operations/call_error.h"

namespace bindelta {

struct DiffSettings {
  // A checksummed frame and the trailer that names both files; false writes
  // the plain format, byte for byte what other writers of it write.
  bool integrity = true;
  CompressionSettings compression;
  // Whether the caller named the level: format 2 has a default of its own.
  bool level_given = false;
  // 1: one zstd frame of the control stream (and the trailer); 2: the
  // header and the three streams of docs/format-2.md, which always names
  // both files.
  unsigned format = 1;
  SearchKind search = SearchKind::bsdiff;
  // The most threads the diff may use (its lease of the process's
  // ThreadBudget: what is free when it starts, at least 1); 0: up to
  // ThreadBudget::kThreadCap.
  unsigned threads = 0;
};

// Writes the patch turning old_path into new_path to patch_path, through a
// temporary file beside it and one rename. `control` (may be null) is
// polled for cancellation and told the progress (phases `reading`, the
// hashes of both files for the trailer, `sorting` and `searching`). Every
// failure is a GenericFailure.
[[nodiscard]] CallStatus diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                                    const DiffSettings& settings = {}, TaskControl* control = nullptr) noexcept;

// The bytes diff_files writes for the same contents and settings. A patch
// of more than `max_size` bytes fails with "The result does not fit in a
// Buffer: ...". `old_owner` (may be null) keeps the old bytes alive, so
// that a cancelled suffix sort can be left to end on its own and the call
// fails at once; without it a cancelled sort is waited for.
[[nodiscard]] CallResult<ByteBuffer> diff_bytes(std::span<const std::uint8_t> old,
                                                std::shared_ptr<const void> old_owner,
                                                std::span<const std::uint8_t> new_bytes, const DiffSettings& settings,
                                                std::uint64_t max_size, TaskControl* control = nullptr) noexcept;

}  // namespace bindelta
