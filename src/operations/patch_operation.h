// patch_files: rebuilds a new file from an old file and a patch;
// patch_bytes: the same in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "control/task_control.h"
#include "operations/call_error.h"

namespace bindelta {

// Rebuilds the new content straight into a temporary file beside new_path
// and publishes it with one rename; memory does not grow with the new size.
// A patch with a trailer is checked against the old file before anything is
// decoded, and the rebuilt bytes against the new file's size and hash
// before the rename. A damaged or mismatched patch changes nothing on disk.
// `control` (may be null) is polled for cancellation and told the progress
// (phases `reading`, with a trailer, and `applying`). Every failure is a
// GenericFailure.
[[nodiscard]] CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                                     TaskControl* control = nullptr) noexcept;

// The same with the patch arriving from `patch` (read on the calling
// thread, which waits for it), applied as it arrives: its trailer is its
// last bytes, so the old file is checked against it, and the new bytes, at
// the end, before the rename. A rebuild that fails on the patch's data is
// read on to the end, so that an old file the trailer does not name fails
// as that. The progress of `applying` counts the patch's bytes against
// those that have arrived.
[[nodiscard]] CallStatus patch_arriving(std::string_view old_path, std::string_view new_path, ByteSource& patch,
                                        TaskControl* control = nullptr) noexcept;

// The bytes the patch in memory rebuilds from `old`, checked as patch_files
// checks them. A result of more than `max_size` bytes fails with "The result
// does not fit in a Buffer: ...", before any work when the trailer gives the
// size.
[[nodiscard]] CallResult<ByteBuffer> patch_bytes(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                                 std::uint64_t max_size, TaskControl* control = nullptr) noexcept;

}  // namespace bindelta
