// Failure records shared by every layer below the module interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bindelta {

enum class IoErrorKind : std::uint8_t {
  system,          // a system call failed; `os_error` holds its errno
  unexpected_end,  // a stream ended early
  invalid_data,    // a stream holds values that cannot be right
  out_of_memory,   // a buffer could not be obtained or grown
  invalid_input,   // a path that cannot be handed to the C library
  write_zero,      // a write made no progress
  interrupted,     // a call interrupted by a signal; always retried, never reported
  other,           // a fixed message of one step (libzstd names, "Invalid file path", ...)
};

// The failure of one file or stream step: a kind and the text callers see.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  int os_error = 0;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// Every fixed text lives here, so that each is written once.
namespace texts {
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of file";
inline constexpr std::string_view kInvalidData = "invalid data";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kFlushWriteZero = "failed to write the buffered data";
inline constexpr std::string_view kDirectWriteZero = "failed to write whole buffer";
inline constexpr std::string_view kWriterRefuses = "writer will not accept any more data";
inline constexpr std::string_view kIncompleteFrame = "incomplete frame";
inline constexpr std::string_view kEncoderFinished = "encoder is finished";
inline constexpr std::string_view kInvalidFilePath = "Invalid file path";
inline constexpr std::string_view kOldFileNotFound = "Old file not found: ";
inline constexpr std::string_view kNewFileNotFound = "New file not found: ";
inline constexpr std::string_view kPatchFileNotFound = "Patch file not found: ";
inline constexpr std::string_view kFileNotFound = "File not found: ";
inline constexpr std::string_view kPathIsNotAFile = "Path is not a file: ";
}  // namespace texts

// The one place where an errno becomes text: strerror_r's description,
// then " (os error N)".
[[nodiscard]] IoError system_error(int error_number) noexcept;
[[nodiscard]] IoError make_io_error(IoErrorKind kind, std::string_view text) noexcept;
[[nodiscard]] inline IoError unexpected_end_error() noexcept {
  return make_io_error(IoErrorKind::unexpected_end, texts::kUnexpectedEnd);
}
[[nodiscard]] inline IoError invalid_data_error() noexcept {
  return make_io_error(IoErrorKind::invalid_data, texts::kInvalidData);
}
[[nodiscard]] inline IoError out_of_memory_error() noexcept {
  return make_io_error(IoErrorKind::out_of_memory, texts::kOutOfMemory);
}
[[nodiscard]] inline IoError other_error(std::string_view text) noexcept {
  return make_io_error(IoErrorKind::other, text);
}

// Node-API status numbers that the module itself produces or names.
namespace status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kStringExpected = 3;
inline constexpr std::int32_t kGenericFailure = 9;
inline constexpr std::int32_t kPendingException = 10;
inline constexpr std::int32_t kCancelled = 11;
inline constexpr std::int32_t kUnknown = 1024;
}  // namespace status

// The failure every operation returns to the module interface: a Node-API
// status number (0..22, or 1024 for any other) and the Error's message.
struct CallError {
  std::int32_t status = status::kGenericFailure;
  std::string reason;
};

template <class T>
using CallResult = std::expected<T, CallError>;
using CallStatus = std::expected<void, CallError>;

// Maps a raw Node-API status as it is stored: 1..22 unchanged, any other
// non-zero value 1024.
[[nodiscard]] constexpr std::int32_t map_status(std::int32_t raw) noexcept {
  return (raw >= 1 && raw <= 22) ? raw : status::kUnknown;
}

[[nodiscard]] CallError generic_failure(std::string_view reason) noexcept;
[[nodiscard]] CallError generic_failure(const IoError& error) noexcept;
// "prefix" + path, for the few failures that name the path they concern.
[[nodiscard]] CallError generic_failure(std::string_view prefix, std::string_view path) noexcept;

}  // namespace bindelta
