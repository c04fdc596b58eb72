/*
 * Gives a change the same wording whether the reading of an input or the later check finds it,
 * since input_failure and inputs_unchanged both go through named_change.
 */
#include "operations/input_checks.h"

namespace bindelta {

IoError named_change(const IoError& error, std::string_view changed_prefix, std::string_view path) noexcept {
  if (error.kind != IoErrorKind::input_changed) return error;
  return IoError{IoErrorKind::input_changed, joined_text(changed_prefix, path), 0};
}

CallError input_failure(const IoError& error, std::string_view changed_prefix, std::string_view path) noexcept {
  return generic_failure(named_change(error, changed_prefix, path));
}

IoStatus inputs_unchanged(std::initializer_list<NamedInput> inputs) noexcept {
  for (const NamedInput& input : inputs) {
    // A failure of another kind stops the loop as well, with its own text.
    if (auto unchanged = still_unchanged(input.file); !unchanged) {
      return std::unexpected(named_change(unchanged.error(), input.changed_prefix, input.path));
    }
  }
  return {};
}

}  // namespace bindelta
