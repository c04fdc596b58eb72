/*
 * Turns a failed call, given as an errno or a Win32 code, into an IoError whose text reads as it
 * would on Linux. A Win32 code is first looked up for its errno; when it has one, the error is
 * built just as for a plain errno, with wording and number from the errno table. A code without
 * one keeps the system's own message and its raw number. Both ways meet in described, which puts
 * the text, the call and the path together. node_errno reads the same errno table later, from the
 * errno an error carries.
 */
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "files/win32/windows_error.h"

namespace bindelta {
namespace {

// An errno as Linux describes it and as Node on Windows numbers it (libuv
// gives Windows numbers of its own).
struct ErrnoFacts {
  // The lookup key. It is kept apart from linux_number because the two can differ: ENAMETOOLONG is
  // 38 in the Windows C runtime, a number that means ENOSYS on Linux, so the text must say 36.
  int number;             // of <cerrno> here
  int linux_number;       // in the text, as on Linux
  std::string_view text;  // strerror's on Linux
  int node_number;        // libuv's UV_E... on Windows
};

constexpr ErrnoFacts kErrnos[] = {
    {EPERM, 1, "Operation not permitted", -4048},
    {ENOENT, 2, "No such file or directory", -4058},
    {EINTR, 4, "Interrupted system call", -4072},
    {EIO, 5, "Input/output error", -4070},
    {ENXIO, 6, "No such device or address", -4033},
    {EBADF, 9, "Bad file descriptor", -4083},
    {EAGAIN, 11, "Resource temporarily unavailable", -4088},
    {ENOMEM, 12, "Cannot allocate memory", -4057},
    {EACCES, 13, "Permission denied", -4092},
    {EFAULT, 14, "Bad address", -4074},
    {EBUSY, 16, "Device or resource busy", -4082},
    {EEXIST, 17, "File exists", -4075},
    {EXDEV, 18, "Invalid cross-device link", -4037},
    {ENODEV, 19, "No such device", -4059},
    {ENOTDIR, 20, "Not a directory", -4052},
    {EISDIR, 21, "Is a directory", -4068},
    {EINVAL, 22, "Invalid argument", -4071},
    {ENFILE, 23, "Too many open files in system", -4061},
    {EMFILE, 24, "Too many open files", -4066},
    {EFBIG, 27, "File too large", -4036},
    {ENOSPC, 28, "No space left on device", -4055},
    {ESPIPE, 29, "Illegal seek", -4041},
    {EROFS, 30, "Read-only file system", -4043},
    {EPIPE, 32, "Broken pipe", -4047},
    {ENAMETOOLONG, 36, "File name too long", -4064},
    {ENOSYS, 38, "Function not implemented", -4054},
    {ENOTEMPTY, 39, "Directory not empty", -4051},
    {ELOOP, 40, "Too many levels of symbolic links", -4067},
    {ENOTSUP, 95, "Operation not supported", -4049},
    {ETIMEDOUT, 110, "Connection timed out", -4039},
    {ECANCELED, 125, "Operation canceled", -4081},
};
// libuv's UV_UNKNOWN: a Win32 error with no errno.
constexpr int kNodeUnknown = -4094;

// The pointer is into a constant table and stays valid. An errno without a row, 0 among them,
// gives nullptr, which callers must check.
const ErrnoFacts* facts_of(int number) noexcept {
  for (const ErrnoFacts& facts : kErrnos) {
    if (facts.number == number) return &facts;
  }
  return nullptr;
}

// The Win32 codes of file calls that libuv maps to an errno, as it maps
// them.
struct WindowsMapping {
  unsigned long code;
  int number;
};

// Each errno used here needs a row in kErrnos too, or its text falls back to "Unknown error".
// ERROR_ACCESS_DENIED gives EPERM, not EACCES, so it reads "Operation not permitted (os error 1)".
constexpr WindowsMapping kWindowsErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_MOD_NOT_FOUND, ENOENT},
    {ERROR_ACCESS_DENIED, EPERM},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_NOACCESS, EACCES},
    {ERROR_CANT_ACCESS_FILE, EACCES},
    {740 /* ERROR_ELEVATION_REQUIRED */, EACCES},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_PIPE_BUSY, EBUSY},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_INVALID_FLAGS, EBADF},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_DATA, EINVAL},
    {ERROR_INSUFFICIENT_BUFFER, EINVAL},
    {ERROR_SYMLINK_NOT_SUPPORTED, EINVAL},
    {ERROR_INVALID_FUNCTION, EISDIR},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_CANNOT_MAKE, ENOSPC},
    {ERROR_EA_TABLE_FULL, ENOSPC},
    {ERROR_END_OF_MEDIA, ENOSPC},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_BAD_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_PIPE_NOT_CONNECTED, EPIPE},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {ERROR_CRC, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_OPEN_FAILED, EIO},
    {ERROR_DISK_CORRUPT, EIO},
};

// `os_error` is what the IoError carries for code to test, while `number` appears in the text
// alone; for ENAMETOOLONG they are 38 and 36.
IoError described(int os_error, std::string_view description, unsigned long number, std::string_view syscall,
                  std::string_view path) noexcept {
  // Ample: 11 characters, at most 10 digits of a 32-bit number, the bracket and the terminator
  // make 23.
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, " (os error %lu)", number);
  IoError error{IoErrorKind::system, joined_text(description, suffix), os_error};
  error.syscall = syscall;
  error.path = joined_text(path, {});
  return error;
}

// The system's message for a Win32 code, in UTF-8 and without the line
// break FormatMessage ends it with.
std::string windows_message(unsigned long code) noexcept {
  wchar_t wide[512];
  // Without IGNORE_INSERTS a message holding %1 would look for arguments, and none are passed.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, wide,
                                static_cast<DWORD>(std::size(wide)), nullptr);
  // The full stop goes as well, since described appends " (os error N)" to the same sentence.
  while (length > 0 && (wide[length - 1] == L'\n' || wide[length - 1] == L'\r' || wide[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return joined_text("Unknown error", {});
  // Three bytes for each of the 512 UTF-16 units, the most that UTF-8 needs for one.
  char narrow[1536];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), narrow,
                                        static_cast<int>(sizeof narrow), nullptr, nullptr);
  // Given an explicit length, the conversion writes no terminator, so the view is bounded by
  // `bytes`; a failed conversion leaves an empty description.
  return joined_text(std::string_view(narrow, bytes > 0 ? static_cast<std::size_t>(bytes) : 0), {});
}

}  // namespace

IoError system_error(int error_number) noexcept { return system_error(error_number, {}, {}); }

IoError system_error(int error_number, std::string_view syscall, std::string_view path) noexcept {
  const ErrnoFacts* facts = facts_of(error_number);
  if (facts == nullptr) {
    return described(error_number, "Unknown error", static_cast<unsigned long>(error_number), syscall, path);
  }
  return described(error_number, facts->text, static_cast<unsigned long>(facts->linux_number), syscall, path);
}

// 0 stands for "no errno", so no row of the table may map to it.
int errno_of_windows_error(unsigned long code) noexcept {
  for (const WindowsMapping& mapping : kWindowsErrors) {
    if (mapping.code == code) return mapping.number;
  }
  return 0;
}

IoError windows_error(unsigned long code, std::string_view syscall, std::string_view path) noexcept {
  if (const int number = errno_of_windows_error(code); number != 0) return system_error(number, syscall, path);
  // With os_error 0, node_errno later answers kNodeUnknown for this error.
  return described(0, windows_message(code), code, syscall, path);
}

// Call it straight after the failure: another Win32 call in between may overwrite the thread's
// last error.
IoError last_windows_error(std::string_view syscall, std::string_view path) noexcept {
  return windows_error(GetLastError(), syscall, path);
}

int node_errno(int os_error) noexcept {
  const ErrnoFacts* facts = facts_of(os_error);
  return facts != nullptr ? facts->node_number : kNodeUnknown;
}

}  // namespace bindelta
