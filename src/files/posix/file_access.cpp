/*
 * Opens, reads and writes files through POSIX and Linux calls, and replaces an output file by way
 * of a temporary one. For an output, temporary_path_for derives a name prefix in the output's
 * directory, create_output_file opens a temporary file for that prefix, and publish_output renames
 * it over the output once it is written. The temporary has no name until publishing where the
 * system allows that; otherwise it is created under a unique name. Failed system calls are mostly
 * reported as errors made from errno, but some mean only that a feature is missing and lead to a
 * fallback.
 */
#include "files/file_access.h"

#include "files/c_path.h"
#include "files/platform.h"
#include "files/stale_temporaries.h"
#include "files/system_call.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace bindelta {
namespace {

// mode counts only with flags that create a file, O_CREAT or O_TMPFILE; open(2) ignores it
// otherwise.
IoResult<FileDescriptor> open_path(std::string_view path, int flags, mode_t mode = 0) noexcept {
  BD_TRY(c_path, CPath::from(path));
  const int fd = retry_on_eintr([&] { return ::open(c_path->c_str(), flags, mode); });
  if (fd < 0) return std::unexpected(system_error(errno, "open", path));
  return FileDescriptor(fd);
}

// The views point into the path that was split, so its text must outlive them.
struct PathParts {
  std::string_view directory;  // empty: the current directory
  std::string_view file_name;
  bool absolute = false;
};

// Splits at "/", dropping empty and "." components except a leading ".".
// No file name for "", "/", ".", or a path whose last component is "..".
std::optional<PathParts> split_output_path(std::string_view path) noexcept {
  std::string_view last;
  std::size_t kept = 0;
  // For "out//a.bin/" the components are "out", "", "a.bin" and "": the last one kept is "a.bin",
  // and the directory becomes "out//". A start equal to the size is still valid for substr and
  // yields an empty component.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && (component != "." || start == 0)) {
      last = component;
      ++kept;
    }
    start = end + 1;
  }
  // A "." is kept only as the first component, so "." alone is refused while "./a" has the file
  // name "a".
  if (kept == 0 || last == ".." || (last == "." && kept == 1)) return std::nullopt;
  PathParts parts;
  parts.file_name = last;
  parts.absolute = path.front() == '/';
  // The directory is the original text up to the last component; it names
  // the same directory as the output path's own prefix does.
  const std::size_t name_start = static_cast<std::size_t>(last.data() - path.data());
  parts.directory = path.substr(0, name_start);
  return parts;
}

constexpr std::size_t kRandomDigits = 16;
// ".", the process mark, "." and 16 hexadecimal digits, appended by
// create_output_file.
constexpr std::size_t kUniqueLength = 1 + kMaxMarkLength + 1 + kRandomDigits;
// The longest part of the output's name that still fits: with a NAME_MAX of 255 and the marker's 8
// bytes, it is 229 less kMaxMarkLength.
constexpr std::size_t kMaxNameInTemporary = NAME_MAX - platform::kTemporaryMarker.size() - kUniqueLength;

// GRND_NONBLOCK makes the call fail rather than wait while the entropy pool is not ready; a short
// result counts as failure too.
bool fill_random(std::uint64_t& value) noexcept {
  return getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value);
}

std::uint64_t next_unique_part() noexcept {
  std::uint64_t value = 0;
  if (fill_random(value)) return value;
  // Without an entropy source the name still differs between calls; O_EXCL
  // keeps a collision harmless.
  static std::atomic<std::uint64_t> counter{0};
  // The process id separates processes and the counter separates calls within one; its step is
  // odd, so it repeats only after 2^64 calls.
  return (static_cast<std::uint64_t>(getpid()) << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15ULL) ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
}

std::atomic<bool> unnamed_files_allowed{true};

// The directory part of a temporary prefix, "." for none.
std::string_view directory_of(std::string_view prefix) noexcept {
  // The slash stays in the result, so that a prefix directly under the root gives "/" and not an
  // empty path.
  const std::size_t slash = prefix.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : prefix.substr(0, slash + 1);
}

// "<prefix>.<mark>.<random>", a new random part each time.
IoResult<std::string> unique_name(std::string_view prefix, std::string_view mark) noexcept {
  // Two bytes more than the digits, for the leading dot and the terminating NUL.
  char random[kRandomDigits + 2];
  std::snprintf(random, sizeof random, ".%016llx", static_cast<unsigned long long>(next_unique_part()));
  try {
    std::string path;
    // Reserves room for the longest mark, so the appends below need no further allocation;
    // bad_alloc must not leave this noexcept function.
    path.reserve(prefix.size() + kUniqueLength);
    path.append(prefix);
    if (!mark.empty()) path.append(".").append(mark);
    path.append(random);
    return path;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

// The /proc/self/fd entry of `descriptor`, through which an unnamed file
// is given its name.
struct ProcFdPath {
  explicit ProcFdPath(const FileDescriptor& descriptor) noexcept {
    std::snprintf(text, sizeof text, "/proc/self/fd/%d", descriptor.get());
  }
  char text[40];
};

// O_TMPFILE: a file in `directory` with no name, which vanishes with its
// last descriptor. nullopt where the file system or kernel has no such
// files, or where /proc, without which an unprivileged process cannot
// name one, is missing.
IoResult<std::optional<FileDescriptor>> create_unnamed(std::string_view directory, mode_t mode) noexcept {
  if (!unnamed_files_allowed.load(std::memory_order_relaxed)) return std::nullopt;
  auto descriptor = open_path(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (!descriptor) {
    // These errors mean that unnamed files are unsupported here; kernels that do not know
    // O_TMPFILE see a directory opened for writing and answer EISDIR. ENOENT may also mean a
    // missing directory, which the caller's attempt with a named file then reports.
    switch (descriptor.error().os_error) {
      case EOPNOTSUPP:
      case EISDIR:
      case EINVAL:
      case ENOENT: return std::nullopt;
      default: return std::unexpected(descriptor.error());
    }
  }
  // lstat checks that the /proc entry itself exists, without following it. Finding out now still
  // leaves the choice of a named file, whereas publish_output would come too late for that.
  struct stat entry{};
  if (::lstat(ProcFdPath(*descriptor).text, &entry) != 0) return std::nullopt;
  return std::optional(std::move(*descriptor));
}

// Links the unnamed file open at `written` to `name` through its
// /proc/self/fd entry, which needs no privilege.
int link_unnamed(const FileDescriptor& written, const char* name) noexcept {
  // AT_SYMLINK_FOLLOW makes linkat link the open file rather than the symbolic link in /proc. An
  // existing name is not replaced but fails with EEXIST.
  return ::linkat(AT_FDCWD, ProcFdPath(written).text, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, a move to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Leaves -1 behind, so that a later reset does not close a descriptor the caller now owns.
int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

void FileDescriptor::reset() noexcept {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoResult<FileStatus> file_status(std::string_view path) noexcept {
  BD_TRY(c_path, CPath::from(path));
  struct stat info{};
  if (::stat(c_path->c_str(), &info) != 0) return std::unexpected(system_error(errno, "stat", path));
  return FileStatus{static_cast<std::uint64_t>(info.st_size)};
}

// Follows symbolic links, so a link to a regular file counts; any failure gives false.
bool is_regular_file(std::string_view path) noexcept {
  auto c_path = CPath::from(path);
  if (!c_path) return false;
  struct stat info{};
  return ::stat(c_path->c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFREG;
}

IoResult<FileDescriptor> open_for_reading(std::string_view path) noexcept {
  return open_path(path, O_RDONLY | O_CLOEXEC);
}

// The duplicate shares its file position with the original, so a read_some on one moves the other;
// read_at is unaffected.
IoResult<FileDescriptor> duplicate_descriptor(const FileDescriptor& descriptor) noexcept {
  const int fd = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno, "fcntl"));
  return FileDescriptor(fd);
}

// Neither creates nor truncates: the file must exist and keeps its contents. O_NOCTTY keeps a
// terminal opened this way from becoming the controlling one.
IoResult<FileDescriptor> open_for_writing(std::string_view path) noexcept {
  return open_path(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
}

std::size_t platform::bytes_after_position(const FileDescriptor& descriptor) noexcept {
  struct stat info{};
  const off_t position = ::lseek(descriptor.get(), 0, SEEK_CUR);
  // lseek fails on a pipe, which gives 0. A position at or past the end also gives 0, since the
  // difference would otherwise turn into a huge unsigned number.
  if (::fstat(descriptor.get(), &info) != 0 || position < 0 || info.st_size <= position) return 0;
  return static_cast<std::size_t>(info.st_size - position);
}

// One read, which may fill only part of the destination; 0 means the end of the file, unless the
// destination is empty.
IoResult<std::size_t> read_some(const FileDescriptor& descriptor, std::span<std::uint8_t> destination) noexcept {
  const ssize_t count =
      retry_on_eintr([&] { return ::read(descriptor.get(), destination.data(), destination.size()); });
  if (count < 0) return std::unexpected(system_error(errno, "read"));
  return static_cast<std::size_t>(count);
}

// Repeats pread until the destination is full or the file ends, without moving the file position.
// Asking for 20 bytes at offset 90 of a 100-byte file returns 10, so a short count means the end
// was reached.
IoResult<std::size_t> read_at(const FileDescriptor& descriptor, std::uint64_t offset,
                              std::span<std::uint8_t> destination) noexcept {
  std::size_t filled = 0;
  while (filled < destination.size()) {
    const ssize_t count = retry_on_eintr([&] {
      return ::pread(descriptor.get(), destination.data() + filled, destination.size() - filled,
                     static_cast<off_t>(offset + filled));
    });
    if (count < 0) return std::unexpected(system_error(errno, "pread"));
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

IoResult<std::uint64_t> open_file_size(const FileDescriptor& descriptor) noexcept {
  struct stat info{};
  if (::fstat(descriptor.get(), &info) != 0) return std::unexpected(system_error(errno, "fstat"));
  return static_cast<std::uint64_t>(info.st_size);
}

// A single write, not repeated on EINTR as the reads are: the caller gets that error, and must
// also expect a count below bytes.size().
IoResult<std::size_t> write_some(const FileDescriptor& descriptor, std::span<const std::uint8_t> bytes) noexcept {
  const ssize_t count = ::write(descriptor.get(), bytes.data(), bytes.size());
  if (count < 0) return std::unexpected(system_error(errno, "write"));
  return static_cast<std::size_t>(count);
}

IoStatus reserve_storage(const FileDescriptor& descriptor, std::uint64_t size) noexcept {
  if (size == 0) return {};
  // FALLOC_FL_KEEP_SIZE reserves the blocks but leaves the file's size alone, so the file does not
  // look longer than what has been written.
  const int result =
      retry_on_eintr([&] { return ::fallocate(descriptor.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
  // Reserving is optional, so errors that say the file or system cannot do it count as success.
  // Others, such as ENOSPC, are reported before any data is written.
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV || errno == ESPIPE) {
    return {};
  }
  return std::unexpected(system_error(errno, "fallocate"));
}

IoResult<FileDescriptor> platform::create_spool() noexcept {
  // The name is only a label and not a path, so several spools can have the same one at once.
  const int fd = ::memfd_create("bindelta-input", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno, "memfd_create"));
  return FileDescriptor(fd);
}

// Returns only a prefix, to which unique_name adds the rest. Keeping the output's directory
// matters because rename(2) cannot cross file systems.
IoResult<std::string> temporary_path_for(std::string_view output_path) noexcept {
  const auto parts = split_output_path(output_path);
  if (!parts) return std::unexpected(make_io_error(IoErrorKind::invalid_input, texts::kInvalidFilePath));
  // An output whose name is near NAME_MAX must still get a temporary file.
  return platform::temporary_prefix(parts->directory, parts->file_name.substr(0, kMaxNameInTemporary));
}

void platform::remove_file(const std::string& path) noexcept { ::unlink(path.c_str()); }

void allow_unnamed_temporary_files(bool allowed) noexcept {
  unnamed_files_allowed.store(allowed, std::memory_order_relaxed);
}

IoResult<OutputFile> create_output_file(std::string_view temporary_prefix, std::uint32_t mode) noexcept {
  // Checked first, so that a prefix unfit for a system call fails before the sweep below removes
  // anything.
  BD_RETURN_IF_ERROR(CPath::from(temporary_prefix));
  const std::string_view directory = directory_of(temporary_prefix);
  remove_stale_temporaries(directory, platform::kTemporaryMarker);
  BD_TRY(unnamed, create_unnamed(directory, static_cast<mode_t>(mode)));
  // Held before it has a name, the unnamed file is never swept once named.
  if (*unnamed && mark_in_use((*unnamed)->get())) {
    // Copying the prefix can throw; it is kept because publish_output builds the file's name from
    // it.
    try {
      return OutputFile{TemporaryFile::unnamed(std::string(temporary_prefix)), std::move(**unnamed)};
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory_error());
    }
  }
  // Reached when there is no unnamed file or it could not be marked as in use.
  char mark_buffer[kMaxMarkLength + 1];
  const std::string_view mark = process_mark(mark_buffer);
  for (;;) {
    BD_TRY(path, unique_name(temporary_prefix, mark));
    // O_EXCL makes open fail with EEXIST instead of opening a file that another process made under
    // the same name.
    auto descriptor = open_path(*path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (descriptor) {
      OutputFile output{TemporaryFile(std::move(*path)), std::move(*descriptor)};
      if (mark_in_use(output.descriptor.get())) return output;
      continue;  // a sweep holds it and removes it: the next name
    }
    // Only a name already taken is worth another try; any other error would come back with each
    // new name.
    if (descriptor.error().os_error != EEXIST) return std::unexpected(descriptor.error());
  }
}

IoStatus publish_output(TemporaryFile& temporary, const FileDescriptor& written,
                        std::string_view output_path) noexcept {
  // Converted before anything is linked, so that an invalid output path leaves no new name behind.
  BD_TRY(c_path, CPath::from(output_path));
  // linkat cannot replace an existing output but rename can, so an unnamed file first gets a
  // temporary name and then takes the same way as a named one.
  if (temporary.is_unnamed()) {
    char mark_buffer[kMaxMarkLength + 1];
    const std::string_view mark = process_mark(mark_buffer);
    for (;;) {
      BD_TRY(name, unique_name(temporary.prefix_, mark));
      if (link_unnamed(written, name->c_str()) == 0) {
        // From here on temporary holds the linked path, which the rename below uses.
        temporary = TemporaryFile(std::move(*name));
        break;
      }
      if (errno != EEXIST) return std::unexpected(system_error(errno, "linkat", *name));
    }
  }
  // rename replaces an existing output in one step: whoever opens that path gets either the old
  // file or the new one.
  if (::rename(temporary.path().c_str(), c_path->c_str()) != 0) {
    return std::unexpected(system_error(errno, "rename", output_path));
  }
  // Only after the rename has succeeded; on the error return above, temporary stays unpublished.
  temporary.mark_published();
  return {};
}

}  // namespace bindelta
