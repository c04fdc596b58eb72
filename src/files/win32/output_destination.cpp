#include "files/output_destination.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <utility>

#include "files/win32/handles.h"
#include "files/win32/wide_path.h"
#include "files/win32/windows_error.h"

namespace bindelta {
namespace {

// The attributes a replacement takes over; the rest (compression,
// encryption, sparseness) belong to how the file is stored, not to what
// its owner asked of it.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The path of the file a symbolic link (or a chain of them) names, for a
// path whose own entry is a reparse point; the path itself otherwise.
IoResult<std::string> replaced_path(std::string_view path, HANDLE opened) noexcept {
  BD_TRY(wide, wide_path(path));
  const DWORD own = GetFileAttributesW(wide->c_str());
  if (own == INVALID_FILE_ATTRIBUTES || (own & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return joined_text(path, {});
  }
  wchar_t final_path[32768];
  const DWORD length = GetFinalPathNameByHandleW(opened, final_path, static_cast<DWORD>(std::size(final_path)),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= std::size(final_path)) return std::unexpected(last_windows_error("readlink", path));
  return narrow_path(std::wstring_view(final_path, length));
}

IoStatus set_attributes(const FileDescriptor& file, DWORD attributes) noexcept {
  if (attributes == 0) return {};
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = attributes;
  if (!SetFileInformationByHandle(handle_of(file), FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(last_windows_error("fchmod"));
  }
  return {};
}

}  // namespace

// `control` is for the wait of a FIFO, which Windows does not have.
IoResult<OutputDestination> OutputDestination::open(std::string_view path,
                                                    std::optional<std::uint32_t> mode_for_new_file,
                                                    const TaskControl* /*control*/) noexcept {
  // A path with no file name fails before anything is looked up.
  BD_RETURN_IF_ERROR(temporary_path_for(path));
  // As stat(2) on POSIX systems: a path that cannot be opened to look at
  // is taken for a new file, whose creation then says what is wrong.
  auto existing = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, "open");
  if (!existing) {
    BD_TRY(prefix, temporary_path_for(path));
    const bool read_only = (mode_for_new_file.value_or(0666) & 0222) == 0;
    BD_TRY(file, create_output_file(*prefix));
    BD_RETURN_IF_ERROR(set_attributes(file->descriptor, read_only ? FILE_ATTRIBUTE_READONLY : 0));
    return OutputDestination(std::move(*file), joined_text(path, {}));
  }
  BD_TRY(facts, facts_of(handle_of(*existing)));
  if (facts->directory) return std::unexpected(system_error(EISDIR, "open", path));
  if (!facts->disk) {
    BD_TRY(descriptor, open_for_writing(path));
    return OutputDestination(OutputFile{TemporaryFile(), std::move(*descriptor)}, {});
  }
  BD_TRY(target, replaced_path(path, handle_of(*existing)));
  BD_TRY(prefix, temporary_path_for(*target));
  BD_TRY(file, create_output_file(*prefix));
  BD_RETURN_IF_ERROR(set_attributes(file->descriptor, facts->attributes & kKeptAttributes));
  return OutputDestination(std::move(*file), std::move(*target));
}

IoStatus OutputDestination::publish(const FileDescriptor& written) noexcept {
  if (writes_directly()) return {};
  return publish_output(file_.temporary, written, replaced_path_);
}

}  // namespace bindelta
