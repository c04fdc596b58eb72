#include "operations/input_checks.h"

namespace bindelta {

IoError named_change(const IoError& error, std::string_view changed_prefix, std::string_view path) noexcept {
  if (error.kind != IoErrorKind::input_changed) return error;
  return IoError{IoErrorKind::input_changed, joined_text(changed_prefix, path), 0};
}

CallStatus read_inputs(std::span<const InputRequest> requests, std::span<InputFile> files, TaskControl* control,
                       const ThreadBudget::Lease& threads) noexcept {
  for (const InputRequest& request : requests) {
    if (request.not_found.empty()) continue;
    if (auto found = file_status(request.path); !found) {
      return std::unexpected(generic_failure(request.not_found, request.path, std::move(found.error())));
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const InputRequest& request = requests[i];
    const bool whole = request.read == InputRequest::Read::whole;
    if (whole && i > 0) BD_RETURN_IF_ERROR(as_call_status(checkpoint(control)));
    auto file = whole ? read_input_file(request.path, request.directory_error, control, threads.threads())
                      : open_input_file(request.path);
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

}  // namespace bindelta
