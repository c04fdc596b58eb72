// Where an output is written, so that what its path names now comes to no
// harm: a symbolic link is followed and the file it names is replaced; a
// device, FIFO or socket is written, never replaced; a descriptor the
// process holds is written where it stands; a replaced file keeps its
// permission bits and, where the process may set them, its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "control/task_control.h"
#include "files/file_access.h"

namespace bindelta {

class OutputDestination {
 public:
  // Decides how the output at `path` is made, before anything is written:
  // - the chain of symbolic links is followed (at most 40), except a link
  //   that the kernel's protected_symlinks rule refuses to follow (one in a
  //   sticky world-writable directory, owned neither by this process's
  //   user nor by the directory's owner): "Permission denied (os error
  //   13)", whether or not the rule is switched on;
  // - a path that names one of this process's descriptors (/dev/stdout,
  //   /dev/fd/N, /proc/self/fd/N) is written through that descriptor, from
  //   its position and in its mode (appending, say), never replaced; one
  //   not open for writing fails with "Bad file descriptor (os error 9)";
  // - a chain that ends at nothing fails with "Output path is a dangling
  //   symbolic link: <path>";
  // - a directory fails with "Is a directory (os error 21)";
  // - a file that is neither regular nor a directory is opened for writing
  //   and written directly, with no temporary file; opening a FIFO waits
  //   for a reader, looking at `control` (may be null) every few
  //   milliseconds, and fails with the `cancelled` failure once it is
  //   cancelled;
  // - otherwise a temporary file beside the file the chain ends at is
  //   written and later renamed over it; the links stay. The temporary file
  //   carries the replaced file's mode and owner, or, for a new file,
  //   `mode_for_new_file` (0666 when not given) less the umask.
  [[nodiscard]] static IoResult<OutputDestination> open(std::string_view path,
                                                        std::optional<std::uint32_t> mode_for_new_file = std::nullopt,
                                                        const TaskControl* control = nullptr) noexcept;

  OutputDestination(OutputDestination&&) noexcept = default;
  OutputDestination& operator=(OutputDestination&&) noexcept = default;

  // The descriptor the output is written to; taken once.
  [[nodiscard]] FileDescriptor take_descriptor() noexcept { return std::move(file_.descriptor); }
  [[nodiscard]] bool writes_directly() const noexcept { return replaced_path_.empty(); }
  // Makes the output written through `written` (the descriptor taken) the
  // file at the path: the one rename of a replacement, nothing for a file
  // written directly. Until then a dropped destination removes its
  // temporary file.
  [[nodiscard]] IoStatus publish(const FileDescriptor& written) noexcept;

 private:
  OutputDestination(OutputFile file, std::string replaced_path) noexcept
      : file_(std::move(file)), replaced_path_(std::move(replaced_path)) {}

  OutputFile file_;
  std::string replaced_path_;  // empty when written directly
};

}  // namespace bindelta
