#include "files/file_access.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "base/memory_limit.h"
#include "files/platform.h"
#include "files/win32/handles.h"
#include "files/win32/wide_path.h"
#include "files/win32/windows_error.h"

namespace bindelta {
namespace {

// ReadFile and WriteFile take a DWORD count.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

DWORD transfer_size(std::size_t count) noexcept { return static_cast<DWORD>(std::min(count, kMaxTransfer)); }

// A read that meets the end of a pipe's writer, or of a file read at an
// offset past its end, has reached end of file.
bool is_end_of_file(DWORD error) noexcept { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

IoResult<std::uint64_t> file_pointer(HANDLE handle) noexcept {
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    return std::unexpected(last_windows_error("lseek"));
  }
  return static_cast<std::uint64_t>(position.QuadPart);
}

IoStatus move_file_pointer(HANDLE handle, std::uint64_t offset) noexcept {
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle, target, nullptr, FILE_BEGIN)) return std::unexpected(last_windows_error("lseek"));
  return {};
}

// One ReadFile at `offset`; it moves the file pointer, which read_at puts
// back.
IoResult<std::size_t> read_once_at(HANDLE handle, std::uint64_t offset, std::span<std::uint8_t> destination) noexcept {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  if (!ReadFile(handle, destination.data(), transfer_size(destination.size()), &count, &at)) {
    const DWORD error = GetLastError();
    if (is_end_of_file(error)) return 0;
    return std::unexpected(windows_error(error, "pread"));
  }
  return static_cast<std::size_t>(count);
}

// The full path of `path` (which GetFullPathNameW leaves in the "\\?\"
// form when it has it).
IoResult<std::wstring> full_path(const std::wstring& path, std::string_view reported) noexcept {
  try {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::unexpected(last_windows_error("rename", reported));
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return std::unexpected(last_windows_error("rename", reported));
    full.resize(length);
    return full;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

// FILE_RENAME_INFO with the flags of Windows 10 1809 and later in place of
// ReplaceIfExists; the mingw-w64 headers lack the class and the flags.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD name_length;  // in bytes
  WCHAR name[1];
};

// The replace with POSIX semantics: the name is swapped even while other
// handles hold the replaced file open, and a read-only one is replaced as
// on POSIX systems. ERROR_INVALID_PARAMETER (or another "not supported")
// where the system or the file system lacks it.
DWORD rename_posix(const std::wstring& from, const std::wstring& to) noexcept {
  const HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t name_bytes = to.size() * sizeof(WCHAR);
  const std::size_t size = offsetof(RenameInfoEx, name) + name_bytes + sizeof(WCHAR);
  void* memory = std::calloc(1, size);
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (memory != nullptr) {
    auto* info = static_cast<RenameInfoEx*>(memory);
    info->flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
    info->name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(info->name, to.data(), name_bytes);
    error = SetFileInformationByHandle(file, kFileRenameInfoEx, info, static_cast<DWORD>(size)) ? ERROR_SUCCESS
                                                                                                : GetLastError();
    std::free(memory);
  }
  CloseHandle(file);
  return error;
}

bool lacks_posix_rename(DWORD error) noexcept {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The older replace: MoveFileExW, which refuses a read-only target, so the
// target's read-only attribute is lifted for the move and put back when it
// fails.
DWORD move_replacing(const std::wstring& from, const std::wstring& to) noexcept {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
  DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return error;
  }
  if (!SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return error;
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
  error = GetLastError();
  SetFileAttributesW(to.c_str(), attributes);
  return error;
}

DWORD replace_file(const std::wstring& from, const std::wstring& to) noexcept {
  const DWORD error = rename_posix(from, to);
  return lacks_posix_rename(error) ? move_replacing(from, to) : error;
}

// Virus scanners and indexers open a new file for a moment, without
// sharing it for delete: a replace that meets one is tried again, for about
// half a second in all. A target that stays busy (a running program)
// fails after that.
constexpr int kReplaceAttempts = 7;
constexpr DWORD kFirstReplaceDelayMs = 8;

bool may_pass(DWORD error) noexcept {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

}  // namespace

IoResult<FileDescriptor> open_handle(std::string_view path, DWORD access, DWORD disposition, std::string_view syscall,
                                     DWORD share, DWORD flags) noexcept {
  BD_TRY(wide, wide_path(path, syscall));
  const HANDLE handle =
      CreateFileW(wide->c_str(), access, share, nullptr, disposition, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error(syscall, path));
  return FileDescriptor(reinterpret_cast<NativeHandle>(handle));
}

IoResult<HandleFacts> facts_of(HANDLE handle) noexcept {
  HandleFacts facts;
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return std::unexpected(last_windows_error("fstat"));
  if (type != FILE_TYPE_DISK) return facts;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::unexpected(last_windows_error("fstat"));
  facts.disk = true;
  facts.attributes = info.dwFileAttributes;
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.last_write = info.ftLastWriteTime;
  return facts;
}

void platform::close_handle(NativeHandle handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::size_t platform::root_prefix_length(std::string_view path) noexcept {
  const bool drive =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? 2 : 0;
}

void platform::remove_file(const std::string& path) noexcept {
  auto wide = wide_path(path);
  if (!wide) return;
  // A replacement already carries the read-only attribute of the file it
  // was to replace.
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(wide->c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  DeleteFileW(wide->c_str());
}

std::uint64_t platform::next_unique_part() noexcept {
  std::uint64_t value = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0) {
    return value;
  }
  // Without an entropy source the name still differs between calls;
  // CREATE_NEW keeps a collision harmless.
  static std::atomic<std::uint64_t> counter{0};
  return (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15ULL) ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
}

IoResult<FileDescriptor> platform::create_new_file(const std::string& path, std::uint32_t mode) noexcept {
  // The only mode bit Windows keeps: no write permission is the read-only
  // attribute, set once the file is written (open handles may still write).
  (void)mode;
  return open_handle(path, GENERIC_WRITE, CREATE_NEW, "open", FILE_SHARE_READ | FILE_SHARE_DELETE);
}

std::size_t platform::bytes_after_position(const FileDescriptor& descriptor) noexcept {
  const auto position = file_pointer(handle_of(descriptor));
  const auto facts = facts_of(handle_of(descriptor));
  if (!position || !facts || facts->size <= *position) return 0;
  return static_cast<std::size_t>(facts->size - *position);
}

IoResult<FileStatus> file_status(std::string_view path) noexcept {
  BD_TRY(file, open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, "stat"));
  BD_TRY(facts, facts_of(handle_of(*file)));
  return FileStatus{facts->size};
}

bool is_regular_file(std::string_view path) noexcept {
  auto file = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, "stat");
  if (!file) return false;
  const auto facts = facts_of(handle_of(*file));
  return facts && facts->disk && !facts->directory;
}

IoResult<FileDescriptor> open_for_reading(std::string_view path) noexcept {
  return open_handle(path, GENERIC_READ, OPEN_EXISTING, "open");
}

IoResult<FileDescriptor> duplicate_descriptor(const FileDescriptor& descriptor) noexcept {
  HANDLE copy = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, handle_of(descriptor), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_windows_error("fcntl"));
  }
  return FileDescriptor(reinterpret_cast<NativeHandle>(copy));
}

IoResult<FileDescriptor> open_for_writing(std::string_view path) noexcept {
  return open_handle(path, GENERIC_WRITE, OPEN_EXISTING, "open");
}

IoResult<std::size_t> read_some(const FileDescriptor& descriptor, std::span<std::uint8_t> destination) noexcept {
  DWORD count = 0;
  if (!ReadFile(handle_of(descriptor), destination.data(), transfer_size(destination.size()), &count, nullptr)) {
    const DWORD error = GetLastError();
    if (is_end_of_file(error)) return 0;
    return std::unexpected(windows_error(error, "read"));
  }
  return static_cast<std::size_t>(count);
}

IoResult<std::size_t> read_at(const FileDescriptor& descriptor, std::uint64_t offset,
                              std::span<std::uint8_t> destination) noexcept {
  const HANDLE handle = handle_of(descriptor);
  BD_TRY(position, file_pointer(handle));
  std::size_t filled = 0;
  while (filled < destination.size()) {
    auto count = read_once_at(handle, offset + filled, destination.subspan(filled));
    if (!count) return std::unexpected(std::move(count).error());
    if (*count == 0) break;
    filled += *count;
  }
  // As pread(2), the reads leave the file position where it was.
  BD_RETURN_IF_ERROR(move_file_pointer(handle, *position));
  return filled;
}

IoResult<std::uint64_t> open_file_size(const FileDescriptor& descriptor) noexcept {
  BD_TRY(facts, facts_of(handle_of(descriptor)));
  return facts->size;
}

IoResult<std::size_t> write_some(const FileDescriptor& descriptor, std::span<const std::uint8_t> bytes) noexcept {
  DWORD count = 0;
  if (!WriteFile(handle_of(descriptor), bytes.data(), transfer_size(bytes.size()), &count, nullptr)) {
    return std::unexpected(last_windows_error("write"));
  }
  return static_cast<std::size_t>(count);
}

IoStatus reserve_storage(const FileDescriptor& descriptor, std::uint64_t size) noexcept {
  if (size == 0) return {};
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(handle_of(descriptor), FileAllocationInfo, &allocation, sizeof allocation)) return {};
  const DWORD error = GetLastError();
  // Only a full disk is worth saying before the first write.
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
    return std::unexpected(windows_error(error, "fallocate"));
  }
  return {};
}

IoResult<FileDescriptor> platform::create_spool() noexcept {
  // A temporary file that the system keeps in memory while it can and
  // deletes when closed: Windows has no file of memory alone.
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) return std::unexpected(last_windows_error("GetTempPathW"));
  HANDLE spool = INVALID_HANDLE_VALUE;
  while (spool == INVALID_HANDLE_VALUE) {
    wchar_t name[MAX_PATH + 40];
    swprintf(name, MAX_PATH + 40, L"%lsbindelta-input-%016llx", directory,
             static_cast<unsigned long long>(platform::next_unique_part()));
    spool = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (spool == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(last_windows_error("open"));
    }
  }
  return FileDescriptor(reinterpret_cast<NativeHandle>(spool));
}

IoStatus publish_output(TemporaryFile& temporary, const FileDescriptor& /*written*/,
                        std::string_view output_path) noexcept {
  BD_TRY(from, wide_path(temporary.path()));
  BD_TRY(to_given, wide_path(output_path));
  BD_TRY(to, full_path(*to_given, output_path));
  for (int attempt = 1;; ++attempt) {
    const DWORD error = replace_file(*from, *to);
    if (error == ERROR_SUCCESS) break;
    if (!may_pass(error) || attempt == kReplaceAttempts) {
      return std::unexpected(windows_error(error, "rename", output_path));
    }
    Sleep(kFirstReplaceDelayMs << (attempt - 1));
  }
  temporary.mark_published();
  return {};
}

}  // namespace bindelta
