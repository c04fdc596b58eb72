// verify_patch: does the patch turn the old file into exactly the new file?
#pragma once

#include <string_view>

#include "control/task_control.h"
#include "operations/call_error.h"

namespace bindelta {

// The verdict, or a GenericFailure when the patch cannot be read or applied
// (also when its trailer names another old file). Compares the rebuilt
// bytes with the new file as they are made, so memory does not grow with
// the new size; with a trailer, a new file of another size is `false`
// without decoding. Writes nothing. `control` may be null; the phases are
// `reading` (hashing the old file, with a trailer) and `verifying`.
[[nodiscard]] CallResult<bool> verify_patch(std::string_view old_path, std::string_view new_path,
                                            std::string_view patch_path, TaskControl* control = nullptr) noexcept;

}  // namespace bindelta
