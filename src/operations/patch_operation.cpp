#include "operations/patch_operation.h"

#include <utility>

#include "files/file_access.h"
#include "files/output_writer.h"
#include "operations/integrity.h"
#include "operations/rebuild.h"
#include "operations/sinks.h"
#include "patch/patch_stream_reader.h"

namespace bindelta {
namespace {

// The descriptor is closed as soon as the mapping exists; the mapping alone
// keeps the old bytes readable, even after new_path replaces the old file.
IoResult<MappedFile> map_old_file(std::string_view old_path) noexcept {
  BD_TRY(descriptor, open_for_reading(old_path));
  return map_whole_file(*descriptor);
}

// Rebuilds straight into a temporary file beside new_path, which only the
// final rename makes appear there; it is removed on every failure. With a
// trailer, the old file is checked before anything is decoded and the new
// bytes before the rename.
IoStatus rebuild_and_publish(std::span<const std::uint8_t> old, PatchInput patch, std::string_view new_path,
                             TaskControl* control) noexcept {
  const std::optional<PatchTrailer> trailer = patch.trailer;
  if (trailer) BD_RETURN_IF_ERROR(check_old_file(*trailer, old, control));
  BD_TRY(prefix, temporary_path_for(new_path));
  auto file = create_output_file(*prefix);
  if (!file) return std::unexpected(reported_against(std::move(file.error()), new_path));
  if (trailer) BD_RETURN_IF_ERROR(reserve_storage(file->descriptor, trailer->new_size));
  BD_TRY(writer, OutputWriter::open(std::move(file->descriptor)));
  WriterSink written(*writer);
  HashingSink hashed(written);
  BD_RETURN_IF_ERROR(rebuild(old, std::move(patch), hashed, control, Phase::applying));
  if (trailer) BD_RETURN_IF_ERROR(hashed.check_new_file(*trailer));
  BD_RETURN_IF_ERROR(writer->flush());
  BD_RETURN_IF_ERROR(checkpoint(control));
  BD_RETURN_IF_ERROR(publish_output(file->temporary, new_path));
  writer->close();
  return {};
}

IoResult<ByteBuffer> rebuild_in_memory(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                       std::uint64_t max_size, TaskControl* control) noexcept {
  BD_TRY(trailer, trailer_of(patch));
  ByteBuffer rebuilt;
  if (*trailer) {
    if ((*trailer)->new_size > max_size) return std::unexpected(result_too_large(max_size));
    BD_RETURN_IF_ERROR(check_old_file(**trailer, old, control));
    BD_RETURN_IF_ERROR(rebuilt.reserve((*trailer)->new_size));
  }
  BD_TRY(reader, PatchStreamReader::open(patch));
  MemorySink memory(rebuilt, max_size);
  HashingSink hashed(memory);
  BD_RETURN_IF_ERROR(rebuild(old, std::move(*reader), patch.size(), hashed, control, Phase::applying));
  if (*trailer) BD_RETURN_IF_ERROR(hashed.check_new_file(**trailer));
  return rebuilt;
}

}  // namespace

CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       TaskControl* control) noexcept {
  if (auto found = file_status(old_path); !found) {
    return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path, std::move(found.error())));
  }
  if (auto found = file_status(patch_path); !found) {
    return std::unexpected(generic_failure(texts::kPatchFileNotFound, patch_path, std::move(found.error())));
  }
  auto old = map_old_file(old_path);
  if (!old) return std::unexpected(generic_failure(old.error()));
  auto patch = open_patch(patch_path);
  if (!patch) return std::unexpected(generic_failure(patch.error()));
  if (auto published = rebuild_and_publish(old->bytes(), std::move(*patch), new_path, control); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

CallResult<ByteBuffer> patch_bytes(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                   std::uint64_t max_size, TaskControl* control) noexcept {
  auto rebuilt = rebuild_in_memory(old, patch, max_size, control);
  if (!rebuilt) return std::unexpected(generic_failure(std::move(rebuilt.error())));
  return std::move(*rebuilt);
}

}  // namespace bindelta
