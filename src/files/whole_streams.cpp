// Reading what a descriptor still holds, whatever it is: the same on every
// platform once its part says how large the rest of a file is and where a
// file of memory comes from.
#include <cerrno>
#include <cstdint>
#include <utility>

#include "files/file_access.h"
#include "files/platform.h"

namespace bindelta {
namespace {

constexpr std::size_t kSpoolChunk = std::size_t{1} << 16;

// All of `bytes` into `file`; a file of memory that is full is out of
// memory.
IoStatus write_all(const FileDescriptor& file, std::span<const std::uint8_t> bytes) noexcept {
  for (std::size_t written = 0; written < bytes.size();) {
    auto count = write_some(file, bytes.subspan(written));
    if (!count && count.error().os_error == EINTR) continue;
    if (!count)
      return std::unexpected(count.error().os_error == ENOSPC ? out_of_memory_error() : std::move(count).error());
    written += *count;
  }
  return {};
}

}  // namespace

IoResult<ByteBuffer> read_whole_file(const FileDescriptor& descriptor) noexcept {
  ByteBuffer buffer;
  // One byte beyond the estimate lets the final zero-length read land
  // without growing the buffer.
  BD_RETURN_IF_ERROR(buffer.reserve(platform::bytes_after_position(descriptor) + 1));
  for (;;) {
    if (buffer.free_space().empty()) BD_RETURN_IF_ERROR(buffer.grow());
    BD_TRY(count, read_some(descriptor, buffer.free_space()));
    if (*count == 0) return buffer;
    buffer.commit(*count);
  }
}

IoResult<FileDescriptor> spool_to_memory(const FileDescriptor& source, std::uint64_t bound) noexcept {
  BD_TRY(spooled, platform::create_spool());
  ByteBuffer chunk;
  BD_RETURN_IF_ERROR(chunk.reserve(kSpoolChunk));
  std::uint64_t total = 0;
  for (;;) {
    BD_TRY(count, read_some(source, {chunk.data(), chunk.capacity()}));
    if (*count == 0) break;
    total += *count;
    if (total > bound) return std::unexpected(out_of_memory_error());
    BD_RETURN_IF_ERROR(write_all(*spooled, {chunk.data(), *count}));
  }
  BD_RETURN_IF_ERROR(platform::rewind(*spooled));
  return spooled;
}

}  // namespace bindelta
