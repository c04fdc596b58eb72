// Failure records of the file, format and engine layers, and the one way
// to pass a failure on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace bindelta {

enum class IoErrorKind : std::uint8_t {
  system,             // a system call failed; `os_error` holds its errno
  unexpected_end,     // a stream ended early
  invalid_data,       // a stream holds values that cannot be right
  out_of_memory,      // a buffer could not be obtained or grown
  invalid_input,      // a path that cannot be handed to the C library
  write_zero,         // a write made no progress
  cancelled,          // the operation was cancelled at a checkpoint
  input_changed,      // an input's size or modification time changed while it was read
  not_a_patch,        // the patch does not begin with a zstd frame
  trailer_damaged,    // the trailer record is cut, altered or not last
  trailer_version,    // the trailer is of a version this module cannot read
  old_file_mismatch,  // the old file is not the one the trailer names
  new_file_mismatch,  // the rebuilt bytes are not the ones the trailer names
  result_too_large,   // a result bound for memory passes the largest Buffer
  other,              // a fixed message of one step (a dangling output link, ...)
};

// The stable name a program tells failures apart by, for each kind: the
// one place a kind becomes one. Empty for a kind that is the caller's
// mistake in an argument (a path that cannot be handed to the C library).
[[nodiscard]] std::string_view failure_reason_name(IoErrorKind kind) noexcept;

// The failure of one file or stream step: a kind and the text callers see;
// for a failed system call also the call's name and the path it was given
// (empty when it took none), so that a caller can act on them.
struct IoError {
  IoError() = default;
  IoError(IoErrorKind kind, std::string text, int os_error = 0) noexcept
      : kind(kind), text(std::move(text)), os_error(os_error) {}

  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  int os_error = 0;
  std::string_view syscall;  // a literal: "open", "rename", ...
  std::string path;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// The fixed texts of these layers, each written once; those of the
// operations are in operations/texts.h.
namespace texts {
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of file";
inline constexpr std::string_view kInvalidData = "invalid data";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kFlushWriteZero = "failed to write the buffered data";
inline constexpr std::string_view kDirectWriteZero = "failed to write whole buffer";
inline constexpr std::string_view kIncompleteFrame = "incomplete frame";
// Also the patch stream reader's, for a trailer record among the frames.
inline constexpr std::string_view kTrailerDamaged = "Patch trailer is damaged";
// The second format's header.
inline constexpr std::string_view kHeaderDamaged = "Patch header is damaged";
inline constexpr std::string_view kFormatUnsupported = "Patch is of a format version this module cannot read";
inline constexpr std::string_view kEncoderFinished = "encoder is finished";
inline constexpr std::string_view kInvalidFilePath = "Invalid file path";
// Followed by the output path.
inline constexpr std::string_view kDanglingOutputLink = "Output path is a dangling symbolic link: ";
inline constexpr std::string_view kAborted = "The operation was aborted";
inline constexpr std::string_view kResultTooLarge = "The result does not fit in a Buffer: it is larger than ";
}  // namespace texts

// The one place where an errno becomes an IoError, answered by the
// platform layer (files/posix/system_error.cpp, files/win32/): the
// system's description as Linux words it, then " (os error N)"; the second
// form also names the call and the path concerned.
[[nodiscard]] IoError system_error(int error_number) noexcept;
[[nodiscard]] IoError system_error(int error_number, std::string_view syscall, std::string_view path = {}) noexcept;
// An IoError's errno as Node reports a failed call's on this system: the
// negated errno on Linux, libuv's own negative numbers on Windows.
[[nodiscard]] int node_errno(int os_error) noexcept;
[[nodiscard]] IoError make_io_error(IoErrorKind kind, std::string_view text) noexcept;
// first + second; empty when the memory for it cannot be had.
[[nodiscard]] std::string joined_text(std::string_view first, std::string_view second) noexcept;
[[nodiscard]] inline IoError unexpected_end_error() noexcept {
  return make_io_error(IoErrorKind::unexpected_end, texts::kUnexpectedEnd);
}
[[nodiscard]] inline IoError invalid_data_error(std::string_view text = texts::kInvalidData) noexcept {
  return make_io_error(IoErrorKind::invalid_data, text);
}
[[nodiscard]] inline IoError out_of_memory_error() noexcept {
  return make_io_error(IoErrorKind::out_of_memory, texts::kOutOfMemory);
}
[[nodiscard]] inline IoError cancelled_error() noexcept {
  return make_io_error(IoErrorKind::cancelled, texts::kAborted);
}
[[nodiscard]] inline IoError trailer_damaged_error() noexcept {
  return make_io_error(IoErrorKind::trailer_damaged, texts::kTrailerDamaged);
}
[[nodiscard]] inline IoError other_error(std::string_view text) noexcept {
  return make_io_error(IoErrorKind::other, text);
}

}  // namespace bindelta

// Passes the failure of an expression (a std::expected) on to the caller,
// which returns a std::expected of the same error type. Variadic so that
// the expression may hold commas.
#define BD_RETURN_IF_ERROR(...)                               \
  do {                                                        \
    if (auto&& bd_outcome_ = (__VA_ARGS__); !bd_outcome_) {   \
      return std::unexpected(std::move(bd_outcome_).error()); \
    }                                                         \
  } while (false)

// Declares `name` as the std::expected result of the expression, or passes
// its failure on as BD_RETURN_IF_ERROR does; the value is then `*name`.
#define BD_TRY(name, ...)    \
  auto name = (__VA_ARGS__); \
  if (!name) return std::unexpected(std::move(name).error())
