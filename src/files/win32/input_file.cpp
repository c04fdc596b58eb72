#include <windows.h>

#include "files/platform.h"
#include "files/win32/handles.h"
#include "files/win32/windows_error.h"

namespace bindelta {
namespace {

// 100 ns ticks between 1601 and 1970.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

}  // namespace

IoResult<InputIdentity> platform::identity_of(const FileDescriptor& descriptor) noexcept {
  BD_TRY(facts, facts_of(handle_of(descriptor)));
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(facts->last_write.dwHighDateTime) << 32) |
                                facts->last_write.dwLowDateTime) -
      kUnixEpochTicks;
  // The read-only attribute as Node's fs.stat shows it on Windows.
  const std::uint32_t permission_bits = (facts->attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  return InputIdentity{
      facts->size,     ticks / 10000000, (ticks % 10000000) * 100, permission_bits, facts->disk && !facts->directory,
      facts->directory};
}

// Windows keeps no advice of this kind for a file read once; its cache
// manager lets such pages go first anyway.
void platform::let_go_of_cache(const FileDescriptor&, std::uint64_t, std::uint64_t) noexcept {}

IoStatus platform::rewind(const FileDescriptor& descriptor) noexcept {
  if (!SetFilePointerEx(handle_of(descriptor), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return std::unexpected(last_windows_error("lseek"));
  }
  return {};
}

}  // namespace bindelta
