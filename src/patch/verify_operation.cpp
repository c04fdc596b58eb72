/*
 * Answers every call with a "not implemented" failure, leaving the paths unread.
 */
#include "patch/verify_operation.h"

namespace bindelta {

CallResult<bool> verify_patch(std::string_view, std::string_view, std::string_view) noexcept {
  return std::unexpected(generic_failure("not implemented"));
}

}  // namespace bindelta
