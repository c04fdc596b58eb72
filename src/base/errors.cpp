#include "base/errors.h"

#include <new>

namespace bindelta {
namespace {

IoError build(IoErrorKind kind, std::string_view first, std::string_view second = {}, int os_error = 0) noexcept {
  return IoError{kind, joined_text(first, second), os_error};
}

}  // namespace

std::string joined_text(std::string_view first, std::string_view second) noexcept {
  std::string text;
  // Building a short text can only fail on exhausted memory; the text is
  // then empty rather than an exception.
  try {
    text.reserve(first.size() + second.size());
    text.append(first).append(second);
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  return text;
}

std::string_view failure_reason_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::unexpected_end: return "PATCH_TRUNCATED";
    case IoErrorKind::invalid_data: return "PATCH_CORRUPT";
    case IoErrorKind::out_of_memory: return "OUT_OF_MEMORY";
    case IoErrorKind::invalid_input: return {};
    case IoErrorKind::cancelled: return "ABORTED";
    case IoErrorKind::input_changed: return "INPUT_CHANGED";
    case IoErrorKind::not_a_patch: return "NOT_A_PATCH";
    case IoErrorKind::trailer_damaged: return "TRAILER_DAMAGED";
    case IoErrorKind::trailer_version: return "TRAILER_VERSION";
    case IoErrorKind::old_file_mismatch: return "OLD_FILE_MISMATCH";
    case IoErrorKind::new_file_mismatch: return "NEW_FILE_MISMATCH";
    case IoErrorKind::result_too_large: return "RESULT_TOO_LARGE";
    // What the system refused: a failed call, a write that made no
    // progress, or a state of the file system no call reports (a path that
    // is no regular file, a dangling output link).
    case IoErrorKind::system:
    case IoErrorKind::write_zero:
    case IoErrorKind::other: return "SYSTEM";
  }
  return "SYSTEM";
}

IoError make_io_error(IoErrorKind kind, std::string_view text) noexcept { return build(kind, text); }

}  // namespace bindelta
