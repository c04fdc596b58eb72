#include "operations/diff_operation.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "diff/difference_search.h"
#include "diff/patch_writer.h"
#include "files/input_file.h"
#include "files/output_destination.h"
#include "files/output_writer.h"
#include "format/content_hash.h"
#include "format/trailer.h"
#include "operations/input_checks.h"

namespace bindelta {
namespace {

// A directory input fails as it did when inputs were mapped.
constexpr int kDirectoryInputError = ENODEV;

PatchTrailer trailer_for(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes) noexcept {
  return PatchTrailer{old.size(), hash_of(old), new_bytes.size(), hash_of(new_bytes)};
}

// Compresses the control stream into `output`, then the trailer when the
// settings ask for one, and closes it; the file is complete when this
// succeeds.
IoStatus write_compressed_patch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                FileDescriptor output, const DiffSettings& settings, TaskControl* control) noexcept {
  BD_TRY(file_writer, OutputWriter::open(std::move(output)));
  CompressionSettings compression = settings.compression;
  compression.checksum = settings.integrity;
  BD_TRY(compressor, PatchWriter::create(std::move(*file_writer), compression));
  SearchOptions options;
  options.threads = settings.threads;
  options.control = control;
  BD_RETURN_IF_ERROR(write_patch_stream(old, new_bytes, *compressor, options));
  BD_TRY(finished, compressor->finish());
  if (settings.integrity) BD_RETURN_IF_ERROR(finished->write_all(encode_trailer(trailer_for(old, new_bytes))));
  BD_RETURN_IF_ERROR(finished->flush());
  finished->close();
  return {};
}

IoStatus diff_inputs(const InputFile& old_file, std::string_view old_path, const InputFile& new_file,
                     std::string_view new_path, std::string_view patch_path, const DiffSettings& settings,
                     TaskControl* control) noexcept {
  // The patch path is looked at only now, after both inputs are read.
  BD_TRY(output, OutputDestination::open(patch_path));
  BD_RETURN_IF_ERROR(
      write_compressed_patch(old_file.bytes(), new_file.bytes(), output->take_descriptor(), settings, control));
  BD_RETURN_IF_ERROR(
      inputs_unchanged({{old_file, texts::kOldFileChanged, old_path}, {new_file, texts::kNewFileChanged, new_path}}));
  BD_RETURN_IF_ERROR(checkpoint(control));
  return output->publish();
}

}  // namespace

CallStatus diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffSettings& settings, TaskControl* control) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(new_path)) return std::unexpected(generic_failure(texts::kNewFileNotFound, new_path));
  auto old_file = read_input_file(old_path, kDirectoryInputError);
  if (!old_file) return std::unexpected(input_failure(old_file.error(), texts::kOldFileChanged, old_path));
  auto new_file = read_input_file(new_path, kDirectoryInputError);
  if (!new_file) return std::unexpected(input_failure(new_file.error(), texts::kNewFileChanged, new_path));
  return as_call_status(diff_inputs(*old_file, old_path, *new_file, new_path, patch_path, settings, control));
}

}  // namespace bindelta
