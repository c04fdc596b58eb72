// verify_patch: does the patch turn the old file into exactly the new file?
#pragma once

#include <string_view>

#include "operations/call_error.h"

namespace bindelta {

// The verdict, or a GenericFailure when the patch cannot be read or applied.
// Reads all three files whole and writes nothing.
[[nodiscard]] CallResult<bool> verify_patch(std::string_view old_path, std::string_view new_path,
                                            std::string_view patch_path) noexcept;

}  // namespace bindelta
