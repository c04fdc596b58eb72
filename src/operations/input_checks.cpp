#include "operations/input_checks.h"

namespace bindelta {

CallError input_failure(const IoError& error, std::string_view changed_prefix, std::string_view path) noexcept {
  if (error.kind == IoErrorKind::input_changed) return generic_failure(changed_prefix, path);
  return generic_failure(error);
}

CallStatus inputs_unchanged(std::initializer_list<NamedInput> inputs) noexcept {
  for (const NamedInput& input : inputs) {
    if (auto unchanged = still_unchanged(input.file); !unchanged) {
      return std::unexpected(input_failure(unchanged.error(), input.changed_prefix, input.path));
    }
  }
  return {};
}

}  // namespace bindelta
