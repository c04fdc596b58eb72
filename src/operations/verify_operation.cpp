#include "operations/verify_operation.h"

#include <cstring>
#include <utility>

#include "files/buffers.h"
#include "files/input_file.h"
#include "operations/input_checks.h"
#include "operations/rebuild.h"

namespace bindelta {
namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

CallResult<bool> verify_patch(std::string_view old_path, std::string_view new_path,
                              std::string_view patch_path) noexcept {
  auto old_file = read_input_file(old_path);
  if (!old_file) return std::unexpected(input_failure(old_file.error(), texts::kOldFileChanged, old_path));
  auto expected = read_input_file(new_path);
  if (!expected) return std::unexpected(input_failure(expected.error(), texts::kNewFileChanged, new_path));
  auto patch_file = open_input_file(patch_path);
  if (!patch_file) return std::unexpected(generic_failure(patch_file.error()));
  auto rebuilt = rebuild_from_patch_file(old_file->bytes(), patch_file->descriptor);
  BD_RETURN_IF_ERROR(inputs_unchanged({{*patch_file, texts::kPatchFileChanged, patch_path}}));
  if (!rebuilt) return std::unexpected(generic_failure(rebuilt.error()));
  BD_RETURN_IF_ERROR(
      inputs_unchanged({{*old_file, texts::kOldFileChanged, old_path}, {*expected, texts::kNewFileChanged, new_path}}));
  return same_bytes(rebuilt->bytes(), expected->bytes());
}

}  // namespace bindelta
