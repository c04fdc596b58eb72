// patch_files: rebuilds a new file from an old file and a patch.
#pragma once

#include <string_view>

#include "control/task_control.h"
#include "operations/call_error.h"

namespace bindelta {

// Rebuilds the new content straight into a temporary file beside new_path
// and publishes it with one rename; memory does not grow with the new size.
// A patch with a trailer is checked against the old file before anything is
// decoded, and the rebuilt bytes against the new file's size and hash
// before the rename. A damaged or mismatched patch changes nothing on disk.
// `control` (may be null) is polled for cancellation. Every failure is a
// GenericFailure.
[[nodiscard]] CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                                     const TaskControl* control = nullptr) noexcept;

}  // namespace bindelta
