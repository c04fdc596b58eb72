#include "operations/patch_operation.h"

#include <utility>

#include "files/buffers.h"
#include "files/file_access.h"
#include "files/output_writer.h"
#include "operations/rebuild.h"

namespace bindelta {
namespace {

// The descriptor is closed as soon as the mapping exists; the mapping alone
// keeps the old bytes readable, even after new_path replaces the old file.
IoResult<MappedFile> map_old_file(std::string_view old_path) noexcept {
  BD_TRY(descriptor, open_for_reading(old_path));
  return map_whole_file(*descriptor);
}

// The temporary file is removed on every failure; only the rename makes
// anything appear at new_path.
IoStatus publish_new_file(std::span<const std::uint8_t> content, std::string_view new_path) noexcept {
  BD_TRY(prefix, temporary_path_for(new_path));
  BD_TRY(file, create_output_file(*prefix));
  BD_TRY(writer, OutputWriter::open(std::move(file->descriptor)));
  BD_RETURN_IF_ERROR(writer->write_all(content));
  BD_RETURN_IF_ERROR(writer->flush());
  BD_RETURN_IF_ERROR(publish_output(file->temporary, new_path));
  writer->close();
  return {};
}

}  // namespace

CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(patch_path)) {
    return std::unexpected(generic_failure(texts::kPatchFileNotFound, patch_path));
  }
  auto old = map_old_file(old_path);
  if (!old) return std::unexpected(generic_failure(old.error()));
  auto content = rebuild_from_patch_file(old->bytes(), patch_path);
  if (!content) return std::unexpected(generic_failure(content.error()));
  if (auto published = publish_new_file(content->bytes(), new_path); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

}  // namespace bindelta
