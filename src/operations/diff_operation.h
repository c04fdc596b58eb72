// diff_files: reads an old and a new file and writes the patch between them.
#pragma once

#include <string_view>

#include "operations/call_error.h"

namespace bindelta {

// Writes the patch turning old_path into new_path to patch_path, through a
// temporary file beside it and one rename. Every failure is a GenericFailure.
[[nodiscard]] CallStatus diff_files(std::string_view old_path, std::string_view new_path,
                                    std::string_view patch_path) noexcept;

}  // namespace bindelta
