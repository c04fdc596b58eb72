// Inputs read whole into memory, and the check that an input did not change
// while a call used it. Reading, not mapping: a file truncated under a
// mapping kills the process with SIGBUS when the lost pages are touched,
// and no handler can turn that fault into an error soundly; a read that
// meets a truncation sees a short count instead.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/buffers.h"
#include "base/errors.h"
#include "files/file_access.h"

namespace bindelta {
class TaskControl;
}

namespace bindelta {

// What fstat(2) reported for an input when it was opened.
struct InputIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint32_t permission_bits = 0;
  bool regular = false;  // only a regular file can be checked for change
  bool directory = false;
};

struct InputFile {
  ByteBuffer content;
  // Held open, so that still_unchanged asks about the file that was read,
  // even when another file has been renamed to its path since.
  FileDescriptor descriptor;
  InputIdentity identity;
  // Opened only, its bytes read where they are needed (open_input_in_place).
  bool read_in_place = false;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return content.bytes(); }
};

// Past this many threads a read from the page cache goes no faster.
inline constexpr unsigned kMaxReaders = 4;

// Reads the whole input at `path`. A regular file is read with pread(2) on
// up to `readers` threads (the caller's included, at most kMaxReaders; the
// caller draws them from its thread budget), dropping the page cache
// behind large reads so that its bytes are not held twice; any other file (a pipe, a character device, a
// file of /proc) is read with read(2) to its end. A regular file larger than
// what the process may still take (memory_available()) fails with "out of
// memory" before it is read; the bytes of any other are bounded by
// memory_limit(). A directory fails
// with `directory_error`. An input whose size or modification time changes
// while it is read fails with kind input_changed. A regular file's read
// stops with the `cancelled` failure, between chunks of a few MiB, once
// `control` (may be null) is cancelled.
[[nodiscard]] IoResult<InputFile> read_input_file(std::string_view path, int directory_error = EISDIR,
                                                  const TaskControl* control = nullptr, unsigned readers = 1) noexcept;

// Opens the input at `path` and notes its identity, reading nothing: for an
// input that is read as a stream from `descriptor` (a patch file).
[[nodiscard]] IoResult<InputFile> open_input_file(std::string_view path) noexcept;

// A regular file of more than 16 MiB, or of more than a quarter of what
// the process may still take (memory_available()), is opened as
// open_input_file opens it, to be read in place (files/old_file_reader.h),
// its bytes never held whole; any other input is read whole as
// read_input_file reads it, with the same failures.
[[nodiscard]] IoResult<InputFile> open_input_in_place(std::string_view path, int directory_error = EISDIR,
                                                      const TaskControl* control = nullptr,
                                                      unsigned readers = 1) noexcept;

// The failure of kind input_changed of an input that changed while it was
// read: its size or modification time moved, or it ended before its size.
[[nodiscard]] IoError input_changed_error() noexcept;

// Succeeds when fstat(2) still reports the identity read_input_file saw;
// otherwise fails with kind input_changed. An input that is not a regular
// file is never reported as changed.
[[nodiscard]] IoStatus still_unchanged(const InputFile& input) noexcept;

}  // namespace bindelta
