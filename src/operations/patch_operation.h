// patch_files: rebuilds a new file from an old file and a patch.
#pragma once

#include <string_view>

#include "operations/call_error.h"

namespace bindelta {

// Rebuilds the whole new content in memory, then publishes it at new_path
// through a temporary file beside it and one rename. A damaged patch changes
// nothing on disk. Every failure is a GenericFailure.
[[nodiscard]] CallStatus patch_files(std::string_view old_path, std::string_view new_path,
                                     std::string_view patch_path) noexcept;

}  // namespace bindelta
