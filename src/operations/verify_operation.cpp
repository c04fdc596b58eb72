#include "operations/verify_operation.h"

#include <cstring>
#include <utility>

#include "files/buffers.h"
#include "files/file_access.h"
#include "operations/rebuild.h"

namespace bindelta {
namespace {

IoResult<ByteBuffer> read_file(std::string_view path) noexcept {
  BD_TRY(descriptor, open_for_reading(path));
  return read_whole_file(*descriptor);
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

CallResult<bool> verify_patch(std::string_view old_path, std::string_view new_path,
                              std::string_view patch_path) noexcept {
  auto old = read_file(old_path);
  if (!old) return std::unexpected(generic_failure(old.error()));
  auto expected = read_file(new_path);
  if (!expected) return std::unexpected(generic_failure(expected.error()));
  auto rebuilt = rebuild_from_patch_file(old->bytes(), patch_path);
  if (!rebuilt) return std::unexpected(generic_failure(rebuilt.error()));
  return same_bytes(rebuilt->bytes(), expected->bytes());
}

}  // namespace bindelta
