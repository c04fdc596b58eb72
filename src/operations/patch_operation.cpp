#include "operations/patch_operation.h"

#include <cerrno>
#include <utility>

#include "files/buffers.h"
#include "files/file_access.h"
#include "files/input_file.h"
#include "files/output_destination.h"
#include "files/output_writer.h"
#include "operations/input_checks.h"
#include "operations/rebuild.h"

namespace bindelta {
namespace {

// A directory as the old file fails as it did when it was mapped.
constexpr int kDirectoryInputError = ENODEV;

// The temporary file is removed on every failure; only the rename makes
// anything appear at new_path. A new file takes the old file's permission
// bits.
IoStatus publish_new_file(std::span<const std::uint8_t> content, std::string_view new_path,
                          std::uint32_t mode_for_new_file) noexcept {
  BD_TRY(destination, OutputDestination::open(new_path, mode_for_new_file));
  BD_TRY(writer, OutputWriter::open(destination->take_descriptor()));
  BD_RETURN_IF_ERROR(writer->write_all(content));
  BD_RETURN_IF_ERROR(writer->flush());
  BD_RETURN_IF_ERROR(destination->publish());
  writer->close();
  return {};
}

}  // namespace

CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(patch_path)) {
    return std::unexpected(generic_failure(texts::kPatchFileNotFound, patch_path));
  }
  auto old_file = read_input_file(old_path, kDirectoryInputError);
  if (!old_file) return std::unexpected(input_failure(old_file.error(), texts::kOldFileChanged, old_path));
  auto patch_file = open_input_file(patch_path);
  if (!patch_file) return std::unexpected(generic_failure(patch_file.error()));
  auto content = rebuild_from_patch_file(old_file->bytes(), patch_file->descriptor);
  // A patch cut short under the reader fails as changed, not as damaged.
  BD_RETURN_IF_ERROR(inputs_unchanged({{*patch_file, texts::kPatchFileChanged, patch_path}}));
  if (!content) return std::unexpected(generic_failure(content.error()));
  BD_RETURN_IF_ERROR(inputs_unchanged({{*old_file, texts::kOldFileChanged, old_path}}));
  if (auto published = publish_new_file(content->bytes(), new_path, old_file->identity.permission_bits); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

}  // namespace bindelta
