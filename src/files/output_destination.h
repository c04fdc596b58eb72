// Where an output is written, so that what its path names now comes to no
// harm: a symbolic link is followed and the file it names is replaced; a
// device, FIFO or socket is written, never replaced; a replaced file keeps
// its permission bits and, where the process may set them, its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "files/file_access.h"

namespace bindelta {

class OutputDestination {
 public:
  // Decides how the output at `path` is made, before anything is written:
  // - the path (symbolic links followed) names a directory: "Is a
  //   directory (os error 21)";
  // - it names a file that is neither regular nor a directory: that file
  //   is opened for writing and written directly, with no temporary file;
  // - otherwise the chain of symbolic links is resolved (at most 40), and a
  //   temporary file beside the file it ends at is written and later
  //   renamed over it; the links stay. The temporary file carries the
  //   replaced file's mode and owner, or, for a new file,
  //   `mode_for_new_file` (0666 when not given) less the umask.
  [[nodiscard]] static IoResult<OutputDestination> open(
      std::string_view path, std::optional<std::uint32_t> mode_for_new_file = std::nullopt) noexcept;

  OutputDestination(OutputDestination&&) noexcept = default;
  OutputDestination& operator=(OutputDestination&&) noexcept = default;

  // The descriptor the output is written to; taken once.
  [[nodiscard]] FileDescriptor take_descriptor() noexcept { return std::move(file_.descriptor); }
  [[nodiscard]] bool writes_directly() const noexcept { return replaced_path_.empty(); }
  // Makes the written output the file at the path: the one rename of a
  // replacement, nothing for a file written directly. Until then a dropped
  // destination removes its temporary file.
  [[nodiscard]] IoStatus publish() noexcept;

 private:
  OutputDestination(OutputFile file, std::string replaced_path) noexcept
      : file_(std::move(file)), replaced_path_(std::move(replaced_path)) {}

  OutputFile file_;
  std::string replaced_path_;  // empty when written directly
};

}  // namespace bindelta
