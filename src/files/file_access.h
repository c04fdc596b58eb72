// Descriptors, reads, status and the temporary-file-and-rename steps of an
// output. Paths are UTF-8 byte strings exactly as received from JavaScript;
// a path with a zero byte fails every operation before any system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/buffers.h"
#include "base/errors.h"

namespace bindelta {

// The system's own handle of an open file: a descriptor, or on Windows a
// HANDLE held as an integer; kNoHandle when there is none.
#ifdef _WIN32
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif
inline constexpr NativeHandle kNoHandle = -1;

// Owns one open descriptor; closes it exactly once.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(NativeHandle fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { reset(); }

  [[nodiscard]] NativeHandle get() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  NativeHandle release() noexcept;
  void reset() noexcept;

 private:
  NativeHandle fd_ = kNoHandle;
};

struct FileStatus {
  std::uint64_t size = 0;
};

// One stat(2), symbolic links followed; fails for any path that cannot be
// examined.
[[nodiscard]] IoResult<FileStatus> file_status(std::string_view path) noexcept;
// A fresh stat(2): true only for a regular file (after following links).
[[nodiscard]] bool is_regular_file(std::string_view path) noexcept;
// open(O_RDONLY | O_CLOEXEC), repeated on EINTR.
[[nodiscard]] IoResult<FileDescriptor> open_for_reading(std::string_view path) noexcept;
// A second descriptor of the same open file (F_DUPFD_CLOEXEC): it shares
// the file position.
[[nodiscard]] IoResult<FileDescriptor> duplicate_descriptor(const FileDescriptor& descriptor) noexcept;
// open(O_WRONLY | O_CLOEXEC | O_NOCTTY) of an existing file, repeated on
// EINTR; never creates or truncates.
[[nodiscard]] IoResult<FileDescriptor> open_for_writing(std::string_view path) noexcept;

// One read(2) into `destination`, repeated on EINTR: the count, 0 at end of
// file.
[[nodiscard]] IoResult<std::size_t> read_some(const FileDescriptor& descriptor,
                                              std::span<std::uint8_t> destination) noexcept;

// Fills `destination` from the file's bytes at `offset` with pread(2),
// repeated on EINTR and short counts: the count, smaller only at end of file.
[[nodiscard]] IoResult<std::size_t> read_at(const FileDescriptor& descriptor, std::uint64_t offset,
                                            std::span<std::uint8_t> destination) noexcept;

// The size fstat(2) reports for an open file.
[[nodiscard]] IoResult<std::uint64_t> open_file_size(const FileDescriptor& descriptor) noexcept;

// One write(2) of `bytes` (WriteFile on Windows): the count taken; EINTR
// is the caller's to retry.
[[nodiscard]] IoResult<std::size_t> write_some(const FileDescriptor& descriptor,
                                               std::span<const std::uint8_t> bytes) noexcept;

// Reserves `size` bytes of storage for a file about to be written, without
// changing its size, so that a file system without room says so before the
// first write ("No space left on device (os error 28)"). A file system or
// file that cannot reserve is not an error: the writes find out.
[[nodiscard]] IoStatus reserve_storage(const FileDescriptor& descriptor, std::uint64_t size) noexcept;

// Copies everything `source` still holds (a pipe, say) into a new file in
// memory (platform::create_spool) and returns that file at offset 0, which
// unlike a pipe can be read at any offset. "out of memory" once it would
// hold more than `bound` bytes.
[[nodiscard]] IoResult<FileDescriptor> spool_to_memory(const FileDescriptor& source, std::uint64_t bound) noexcept;

// Every byte from the descriptor's position to end of file, reserved in one
// step from the file's size.
[[nodiscard]] IoResult<ByteBuffer> read_whole_file(const FileDescriptor& descriptor) noexcept;

// The temporary file of an output lives beside it, in the directory that
// holds the output path's final component, so that publishing it is one
// rename within one file system. The returned prefix is that directory,
// then ".bsdiff_" and the output's file name (cut so that the whole name,
// unique part included, fits NAME_MAX); create_output_file appends a
// unique part. Fails with "Invalid file path" when the output path has no
// file name ("", "/", ".", "a/..").
[[nodiscard]] IoResult<std::string> temporary_path_for(std::string_view output_path) noexcept;

// The temporary file of an output, removed when dropped unless it was
// published. Where the file system allows, it has no name while it is
// written, so that nothing of it outlives its process however that ends,
// and takes one only when published; elsewhere it is named from the start.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  // A file named `path`.
  explicit TemporaryFile(std::string path) noexcept : path_(std::move(path)) {}
  // A file with no name yet, which takes "<prefix>.<unique part>" when published.
  [[nodiscard]] static TemporaryFile unnamed(std::string prefix) noexcept;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  ~TemporaryFile();

  // The file's name; empty while it has none, and once published.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] bool is_unnamed() const noexcept { return !prefix_.empty(); }
  void mark_published() noexcept {
    path_.clear();
    prefix_.clear();
  }

 private:
  friend IoStatus publish_output(TemporaryFile&, const FileDescriptor&, std::string_view) noexcept;
  void remove() noexcept;
  std::string path_;
  std::string prefix_;  // of the name an unnamed file takes
};

struct OutputFile {
  TemporaryFile temporary;
  FileDescriptor descriptor;
};

// Creates a new file for writing, O_CLOEXEC, with `mode` (0666 unless told)
// before the umask, in the directory of `temporary_prefix`: unnamed where
// the file system allows, otherwise "<prefix>.<mark>.<random>", the mark
// naming this process (see files/stale_temporaries.h); a name already
// taken is never reused or followed, another random part is tried instead.
// First removes the temporary files that processes which no longer run
// left in that directory.
[[nodiscard]] IoResult<OutputFile> create_output_file(std::string_view temporary_prefix,
                                                      std::uint32_t mode = 0666) noexcept;

// For tests: whether create_output_file may make unnamed files (it may,
// unless told otherwise), so that the named form is tested where the file
// system offers both.
void allow_unnamed_temporary_files(bool allowed) noexcept;

// Gives an unnamed temporary file written through `written` its name, then
// renames it onto the output path in one rename(2); on success the
// temporary file is no longer removed when dropped.
[[nodiscard]] IoStatus publish_output(TemporaryFile& temporary, const FileDescriptor& written,
                                      std::string_view output_path) noexcept;

}  // namespace bindelta
