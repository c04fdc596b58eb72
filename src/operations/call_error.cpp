#include "operations/call_error.h"

namespace bindelta {

CallError generic_failure(std::string_view prefix, std::string_view path) noexcept {
  return CallError{status::kGenericFailure, joined_text(prefix, path)};
}

CallError generic_failure(std::string_view reason) noexcept { return generic_failure(reason, {}); }

CallError generic_failure(const IoError& error) noexcept { return generic_failure(error.text); }

}  // namespace bindelta
