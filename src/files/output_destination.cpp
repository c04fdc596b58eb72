#include "files/output_destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <utility>

#include "files/c_path.h"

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

// The path the chain of symbolic links starting at `path` ends at: the
// last one that is not a link, or does not exist. A relative link is read
// from the directory that holds it.
IoResult<std::string> resolve_links(std::string_view path) noexcept {
  try {
    std::string current(path);
    for (int followed = 0;; ++followed) {
      BD_TRY(c_path, CPath::from(current));
      struct stat info{};
      if (::lstat(c_path->c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
      if (followed == kMaxLinks) return std::unexpected(system_error(ELOOP, "readlink", path));
      BD_TRY(target, link_target(*c_path, info.st_size));
      if (target->starts_with('/')) {
        current = std::move(*target);
      } else {
        current.resize(current.rfind('/') + 1);  // npos + 1: the link is in the current directory
        current.append(*target);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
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
                                                    std::optional<std::uint32_t> mode_for_new_file) noexcept {
  // A path with no file name fails before anything is looked up.
  BD_RETURN_IF_ERROR(temporary_path_for(path));
  BD_TRY(c_path, CPath::from(path));
  struct stat existing{};
  const bool exists = ::stat(c_path->c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(system_error(EISDIR, "open", path));
  if (exists && !S_ISREG(existing.st_mode)) {
    BD_TRY(descriptor, open_for_writing(path));
    return OutputDestination(OutputFile{TemporaryFile(), std::move(*descriptor)}, {});
  }
  BD_TRY(target, resolve_links(path));
  BD_TRY(prefix, temporary_path_for(*target));
  if (!exists) {
    BD_TRY(file, create_output_file(*prefix, mode_for_new_file.value_or(0666) & kPermissionBits));
    return OutputDestination(std::move(*file), std::move(*target));
  }
  BD_TRY(file, create_output_file(*prefix, kPrivateMode));
  BD_RETURN_IF_ERROR(take_over_attributes(file->descriptor, existing));
  return OutputDestination(std::move(*file), std::move(*target));
}

IoStatus OutputDestination::publish() noexcept {
  if (writes_directly()) return {};
  return publish_output(file_.temporary, replaced_path_);
}

}  // namespace bindelta
