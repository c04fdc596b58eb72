// The mark a named temporary file carries of the process that made it, so
// that a file a dead process left behind can be told from one still being
// written, and removed by the next write into its directory.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace bindelta {

// The longest mark, "<pid>-<16 hex digits>" with a pid of 10 digits.
inline constexpr std::size_t kMaxMarkLength = 27;

// Writes this process's mark into `buffer` and returns it: its id and a
// token of its start, "<pid>-<16 hex digits>", which no other process,
// before or after a reboot, shares. Empty when the system does not tell
// (the temporary name then carries no mark, and is never swept).
[[nodiscard]] std::string_view process_mark(std::span<char, kMaxMarkLength + 1> buffer) noexcept;

// Takes a shared lock on the named temporary open at `descriptor`, which
// lasts while any descriptor of the file is open, so that no sweep takes it
// for one a dead process left. False when another holds it exclusively: a
// sweep is about to remove it, and the writer must pick another name.
[[nodiscard]] bool mark_in_use(int descriptor) noexcept;

// Removes, in `directory` ("" for the current one), the temporary files
// that a process which no longer runs left: regular files of this user
// named `marker`, anything, ".", a mark, "." and 16 hex digits, which no
// writer holds. A file whose process may still run, this process's own,
// one held, of another user or of another shape stays. On Windows, whose
// writer's handle is the lock (win32/stale_temporaries.cpp), the names
// carry no mark: those named `marker`, anything, "." and 16 hex digits
// that no handle with write access holds are removed.
// Failures are not reported: the sweep is a courtesy to the next writer.
void remove_stale_temporaries(std::string_view directory, std::string_view marker) noexcept;

}  // namespace bindelta
