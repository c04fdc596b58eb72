/*
 * Answers every call with a "not implemented" failure, leaving the paths unread.
 */
#include "patch/patch_operation.h"

namespace bindelta {

CallStatus patch_files(std::string_view, std::string_view, std::string_view) noexcept {
  return std::unexpected(generic_failure("not implemented"));
}

}  // namespace bindelta
