// The step that patch and verify share: the new bytes a patch file rebuilds
// from old bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "files/buffers.h"
#include "files/errors.h"

namespace bindelta {

// Opens the patch file at patch_path and applies its control stream to
// `old`: the rebuilt new content, or the first failure of the open, the
// reader or apply_patch. The patch file is closed when this returns.
[[nodiscard]] IoResult<ByteBuffer> rebuild_from_patch_file(std::span<const std::uint8_t> old,
                                                           std::string_view patch_path) noexcept;

}  // namespace bindelta
