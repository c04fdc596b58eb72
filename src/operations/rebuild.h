// The step that patch and verify share: the new bytes a patch file rebuilds
// from old bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "files/buffers.h"
#include "files/errors.h"
#include "files/file_access.h"

namespace bindelta {

// Reads the patch file open at `patch` from its position and applies its
// control stream to `old`: the rebuilt new content, or the first failure of
// the reader or apply_patch. `patch` stays open, so that the caller can ask
// whether the file changed while it was read.
[[nodiscard]] IoResult<ByteBuffer> rebuild_from_patch_file(std::span<const std::uint8_t> old,
                                                           const FileDescriptor& patch) noexcept;

}  // namespace bindelta
