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
#include "operations/input_checks.h"

namespace bindelta {
namespace {

// A directory input fails as it did when inputs were mapped.
constexpr int kDirectoryInputError = ENODEV;

// Compresses the control stream into `output` and closes it; the file is
// complete on disk when this succeeds.
IoStatus write_compressed_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes,
                                FileDescriptor output) noexcept {
  BD_TRY(file_writer, OutputWriter::open(std::move(output)));
  BD_TRY(compressor, PatchWriter::create(std::move(*file_writer)));
  BD_RETURN_IF_ERROR(write_patch_stream(old_bytes, new_bytes, *compressor, SearchOptions{}));
  BD_TRY(finished, compressor->finish());
  BD_RETURN_IF_ERROR(finished->flush());
  finished->close();
  return {};
}

}  // namespace

CallStatus diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(new_path)) return std::unexpected(generic_failure(texts::kNewFileNotFound, new_path));
  auto old_file = read_input_file(old_path, kDirectoryInputError);
  if (!old_file) return std::unexpected(input_failure(old_file.error(), texts::kOldFileChanged, old_path));
  auto new_file = read_input_file(new_path, kDirectoryInputError);
  if (!new_file) return std::unexpected(input_failure(new_file.error(), texts::kNewFileChanged, new_path));

  // The patch path is looked at only now, after both inputs are read.
  auto output = OutputDestination::open(patch_path);
  if (!output) return std::unexpected(generic_failure(output.error()));
  if (auto written = write_compressed_patch(old_file->bytes(), new_file->bytes(), output->take_descriptor());
      !written) {
    return std::unexpected(generic_failure(written.error()));
  }
  BD_RETURN_IF_ERROR(
      inputs_unchanged({{*old_file, texts::kOldFileChanged, old_path}, {*new_file, texts::kNewFileChanged, new_path}}));
  if (auto published = output->publish(); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

}  // namespace bindelta
