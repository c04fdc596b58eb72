#include "files/output_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "files/c_path.h"
#include "files/system_call.h"

namespace bindelta {
namespace {

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;
constexpr std::uint32_t kPermissionBits = 0777;
constexpr std::uint32_t kModeBits = 07777;
// A replacement is written private to its creator until it carries the
// replaced file's owner and mode, so its bytes are never more exposed than
// the file they replace.
constexpr std::uint32_t kPrivateMode = 0600;

// The text of the link at `link`; `reported_size` is lstat's st_size, 0 for
// the links of /proc. May throw std::bad_alloc.
IoResult<std::string> link_target(const CPath& link, off_t reported_size) {
  std::string target;
  for (std::size_t capacity = static_cast<std::size_t>(reported_size) + PATH_MAX;; capacity *= 2) {
    target.resize(capacity);
    const ssize_t length = ::readlink(link.c_str(), target.data(), capacity);
    if (length < 0) return std::unexpected(system_error(errno, "readlink", link.c_str()));
    if (static_cast<std::size_t>(length) < capacity) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
  }
}

// The kernel's protected_symlinks rule: a link in a sticky directory that
// others may write is followed only by its owner, or when the directory's
// owner owns it too.
IoStatus may_follow(const CPath& link, const struct stat& link_info, std::string_view path) {
  std::string directory(link.c_str());
  const std::size_t slash = directory.rfind('/');
  directory.resize(slash == std::string::npos ? 0 : slash + 1);
  directory.append(".");
  struct stat holder{};
  if (::stat(directory.c_str(), &holder) != 0) return std::unexpected(system_error(errno, "stat", path));
  const bool shared_sticky = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  if (shared_sticky && link_info.st_uid != ::geteuid() && link_info.st_uid != holder.st_uid) {
    return std::unexpected(system_error(EACCES, "open", path));
  }
  return {};
}

// The descriptor of this process that `path` names when it is an entry of
// /proc/PID/fd or /proc/PID/task/TID/fd of this process (reached by any
// way, /dev/fd and /proc/self among them); -1 otherwise. The process is
// known by the id /proc gives it, which getpid's may differ from.
int descriptor_named(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  const std::string_view number = std::string_view(path).substr(slash + 1);
  int descriptor = -1;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), descriptor);
  if (error != std::errc() || end != number.data() + number.size() || number.empty()) return -1;
  const std::unique_ptr<char, FreeDeleter> directory(::realpath(path.substr(0, slash + 1).c_str(), nullptr));
  if (!directory) return -1;
  const std::unique_ptr<char, FreeDeleter> self(::realpath("/proc/self", nullptr));
  if (!self) return -1;
  const std::string_view own(self.get());
  const std::string_view resolved(directory.get());
  if (!resolved.starts_with(own) || !resolved.ends_with("/fd") || resolved.size() < own.size() + 3) return -1;
  const std::string_view between = resolved.substr(own.size(), resolved.size() - own.size() - 3);
  if (!between.empty() && !between.starts_with("/task/")) return -1;
  return descriptor;
}

struct ResolvedOutput {
  std::string path;       // where the chain ends: not a link, or nothing
  int descriptor = -1;    // >= 0: the chain names this descriptor of the process
  bool followed = false;  // a link was followed on the way
};

// Follows the chain of symbolic links starting at `path` to the last one
// that is not a link, or does not exist, or names a descriptor. A relative
// link is read from the directory that holds it.
IoResult<ResolvedOutput> resolve_links(std::string_view path) noexcept {
  try {
    ResolvedOutput resolved{std::string(path)};
    for (int followed = 0;; ++followed) {
      resolved.descriptor = descriptor_named(resolved.path);
      if (resolved.descriptor >= 0) return resolved;
      BD_TRY(c_path, CPath::from(resolved.path));
      struct stat info{};
      if (::lstat(c_path->c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return resolved;
      if (followed == kMaxLinks) return std::unexpected(system_error(ELOOP, "readlink", path));
      BD_RETURN_IF_ERROR(may_follow(*c_path, info, path));
      BD_TRY(target, link_target(*c_path, info.st_size));
      if (target->starts_with('/')) {
        resolved.path = std::move(*target);
      } else {
        resolved.path.resize(resolved.path.rfind('/') + 1);  // npos + 1: the link is in the current directory
        resolved.path.append(*target);
      }
      resolved.followed = true;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

// A second descriptor of the one the output names, sharing its position
// and its flags.
IoResult<FileDescriptor> writer_of_descriptor(int descriptor, std::string_view path) noexcept {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return std::unexpected(system_error(EBADF, "open", path));
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_error(errno, "fcntl", path));
  return FileDescriptor(copy);
}

// Opening a FIFO for writing blocks until a reader comes; non-blocking, it
// fails with ENXIO until then, so the wait can look at `control`.
IoResult<FileDescriptor> open_fifo(const CPath& path, std::string_view reported, const TaskControl* control) noexcept {
  constexpr auto kPause = std::chrono::milliseconds(5);
  for (;;) {
    BD_RETURN_IF_ERROR(checkpoint(control));
    const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
    if (fd >= 0) {
      FileDescriptor descriptor(fd);
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(system_error(errno, "fcntl", reported));
      }
      return descriptor;
    }
    if (errno != ENXIO) return std::unexpected(system_error(errno, "open", reported));
    std::this_thread::sleep_for(kPause);
  }
}

// Gives the replacement the owner, group and mode of the file it replaces.
// Only a privileged process may give a file away; otherwise the group alone
// is tried, and a refusal leaves the replacement the caller's.
IoStatus take_over_attributes(const FileDescriptor& descriptor, const struct stat& replaced) noexcept {
  if (::fchown(descriptor.get(), replaced.st_uid, replaced.st_gid) != 0) {
    if (errno != EPERM) return std::unexpected(system_error(errno, "fchown"));
    if (::fchown(descriptor.get(), static_cast<uid_t>(-1), replaced.st_gid) != 0 && errno != EPERM) {
      return std::unexpected(system_error(errno, "fchown"));
    }
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (::fchmod(descriptor.get(), replaced.st_mode & kModeBits) != 0) {
    return std::unexpected(system_error(errno, "fchmod"));
  }
  return {};
}

}  // namespace

IoResult<OutputDestination> OutputDestination::open(std::string_view path,
                                                    std::optional<std::uint32_t> mode_for_new_file,
                                                    const TaskControl* control) noexcept {
  // A path with no file name fails before anything is looked up.
  BD_RETURN_IF_ERROR(temporary_path_for(path));
  BD_TRY(resolved, resolve_links(path));
  if (resolved->descriptor >= 0) {
    BD_TRY(descriptor, writer_of_descriptor(resolved->descriptor, path));
    return OutputDestination(OutputFile{TemporaryFile(), std::move(*descriptor)}, {});
  }
  std::string& target = resolved->path;
  BD_TRY(c_target, CPath::from(target));
  struct stat existing{};
  const bool exists = ::stat(c_target->c_str(), &existing) == 0;
  if (!exists && resolved->followed && errno == ENOENT) {
    return std::unexpected(other_error(joined_text(texts::kDanglingOutputLink, path)));
  }
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(system_error(EISDIR, "open", path));
  if (exists && S_ISFIFO(existing.st_mode)) {
    BD_TRY(descriptor, open_fifo(*c_target, path, control));
    return OutputDestination(OutputFile{TemporaryFile(), std::move(*descriptor)}, {});
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    BD_TRY(descriptor, open_for_writing(target));
    return OutputDestination(OutputFile{TemporaryFile(), std::move(*descriptor)}, {});
  }
  BD_TRY(prefix, temporary_path_for(target));
  if (!exists) {
    BD_TRY(file, create_output_file(*prefix, mode_for_new_file.value_or(0666) & kPermissionBits));
    return OutputDestination(std::move(*file), std::move(target));
  }
  BD_TRY(file, create_output_file(*prefix, kPrivateMode));
  BD_RETURN_IF_ERROR(take_over_attributes(file->descriptor, existing));
  return OutputDestination(std::move(*file), std::move(target));
}

IoStatus OutputDestination::publish(const FileDescriptor& written) noexcept {
  if (writes_directly()) return {};
  return publish_output(file_.temporary, written, replaced_path_);
}

}  // namespace bindelta
