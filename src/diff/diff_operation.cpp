#include "diff/diff_operation.h"

namespace bindelta {

CallStatus diff_files(std::string_view, std::string_view, std::string_view) noexcept {
  return std::unexpected(generic_failure("not implemented"));
}

}  // namespace bindelta
