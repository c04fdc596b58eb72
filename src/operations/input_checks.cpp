/*
 * Loads an operation's inputs in two passes, first looking up paths, then opening or reading each
 * file in order, and later tells whether those files have changed. An error of kind input_changed
 * is rewritten to name its file on the way out, while other kinds keep their text. The change
 * checks belong after the last use of an input's bytes.
 */
#include "operations/input_checks.h"

namespace bindelta {
namespace {

IoResult<InputFile> read_input(const InputRequest& request, bool after_another, TaskControl* control,
                               const ThreadBudget::Lease& threads) noexcept {
  using enum InputRequest::Read;
  if (request.read == stream) return open_input_file(request.path);
  // Stream requests have returned already, so an old file read in place followed by a streamed
  // patch meets no checkpoint here.
  if (after_another) BD_RETURN_IF_ERROR(checkpoint(control));
  if (request.read == in_place) {
    return open_input_in_place(request.path, request.directory_error, control, threads.threads());
  }
  return read_input_file(request.path, request.directory_error, control, threads.threads());
}

}  // namespace

IoError named_change(const IoError& error, std::string_view changed_prefix, std::string_view path) noexcept {
  if (error.kind != IoErrorKind::input_changed) return error;
  return IoError{IoErrorKind::input_changed, joined_text(changed_prefix, path), 0};
}

CallStatus read_inputs(std::span<const InputRequest> requests, std::span<InputFile> files, TaskControl* control,
                       const ThreadBudget::Lease& threads) noexcept {
  // This pass ends before anything is opened, so a second path that is missing fails without the
  // cost of reading the first.
  for (const InputRequest& request : requests) {
    if (request.not_found.empty()) continue;
    if (auto found = file_status(request.path); !found) {
      return std::unexpected(generic_failure(request.not_found, request.path, std::move(found.error())));
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const InputRequest& request = requests[i];
    auto file = read_input(request, i > 0, control, threads);
    if (!file)
      return std::unexpected(generic_failure(named_change(file.error(), request.changed_prefix, request.path)));
    files[i] = std::move(*file);
  }
  return {};
}

IoStatus inputs_unchanged(std::initializer_list<NamedInput> inputs) noexcept {
  for (const NamedInput& input : inputs) {
    if (auto unchanged = still_unchanged(input.file); !unchanged) {
      return std::unexpected(named_change(unchanged.error(), input.changed_prefix, input.path));
    }
  }
  return {};
}

IoStatus unless_changed(const IoStatus& step, const NamedInput& input) noexcept {
  // `step` is finished by the time it arrives here, so this check covers the reads it made.
  BD_RETURN_IF_ERROR(inputs_unchanged({input}));
  if (!step) return std::unexpected(named_change(step.error(), input.changed_prefix, input.path));
  return {};
}

}  // namespace bindelta
