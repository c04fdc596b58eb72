// How an operation reads and reports its inputs: reading them in one step,
// and the check, before anything is published, that none changed since it
// was read.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/errors.h"
#include "control/task_control.h"
#include "control/thread_budget.h"
#include "files/input_file.h"
#include "operations/call_error.h"
#include "operations/texts.h"

namespace bindelta {

// One input of a call and how it is read.
struct InputRequest {
  enum class Read : std::uint8_t { whole, stream, in_place };

  std::string_view path;
  std::string_view changed_prefix;  // texts::kOldFileChanged, ...
  // texts::kOldFileNotFound, ...: the path is looked up before any input is
  // read, and a path that is not there fails with this text and the path.
  // Empty: no such look-up, a missing file fails as its read does.
  std::string_view not_found = {};
  // Read into memory, only opened for a read as a stream (a patch, the new
  // file that a verification compares), or read in place where it is a
  // regular file and into memory where not (an old file: open_input_in_place).
  Read read = Read::whole;
  int directory_error = EISDIR;  // the errno of a directory read whole
};

// Reads the inputs in order into `files` (as many), once every one with a
// not-found text has been found. Before each input after the first that is
// read whole or in place, a checkpoint. A failure is the call's: "Old file not found:
// <path>", a change named by its input's text, any other failure with its
// own text.
// A file read whole is read on up to the threads of `threads`, the
// operation's lease (see lease_for_reading).
[[nodiscard]] CallStatus read_inputs(std::span<const InputRequest> requests, std::span<InputFile> files,
                                     TaskControl* control, const ThreadBudget::Lease& threads) noexcept;
// The lease of an operation that needs threads only to read its inputs
// (patch, verify): what the process's budget has free, up to kMaxReaders.
[[nodiscard]] inline ThreadBudget::Lease lease_for_reading() noexcept {
  return ThreadBudget::of_process().take(kMaxReaders);
}

template <std::size_t N>
[[nodiscard]] CallResult<std::array<InputFile, N>> read_inputs(const InputRequest (&requests)[N], TaskControl* control,
                                                               const ThreadBudget::Lease& threads) noexcept {
  std::array<InputFile, N> files;
  if (auto read = read_inputs(requests, files, control, threads); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return files;
}

// An input of a call, with the text that names it when it changes.
struct NamedInput {
  const InputFile& file;
  std::string_view changed_prefix;  // texts::kOldFileChanged, ...
  std::string_view path;
};

// A change names the file ("Old file changed while it was being read:
// <path>"); any other failure keeps its own text.
[[nodiscard]] IoError named_change(const IoError& error, std::string_view changed_prefix,
                                   std::string_view path) noexcept;
// Fails for the first input, in order, that changed, with the text that
// names it.
[[nodiscard]] IoStatus inputs_unchanged(std::initializer_list<NamedInput> inputs) noexcept;
// For a step that read `input` in place, whose bytes may have changed
// under it: fails when the input changed, named, as that is what the
// step's own failure (a read cut short, a hash or a rebuilt file that
// differs) then comes from; otherwise the step's outcome, a change it saw
// itself named too.
[[nodiscard]] IoStatus unless_changed(const IoStatus& step, const NamedInput& input) noexcept;

}  // namespace bindelta
