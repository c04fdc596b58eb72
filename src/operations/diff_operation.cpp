#include "operations/diff_operation.h"

#include <cstdint>
#include <span>
#include <utility>

#include "diff/difference_search.h"
#include "diff/patch_writer.h"
#include "files/file_access.h"
#include "files/output_writer.h"
#include "format/content_hash.h"
#include "format/trailer.h"

namespace bindelta {
namespace {

struct MappedInputs {
  MappedFile old_file;
  MappedFile new_file;
};

// Lets the pages of the new file's read-only mapping go once the search is
// past them, so that the peak holds a window of the new file.
class MappedPagesReleaser final : public NewBytesReleaser {
 public:
  explicit MappedPagesReleaser(std::span<const std::uint8_t> mapping) noexcept : mapping_(mapping) {}
  void release(std::uint64_t begin, std::uint64_t end) noexcept override { release_pages(mapping_, begin, end); }

 private:
  std::span<const std::uint8_t> mapping_;
};

// Opens both inputs, then maps both; the descriptors are closed on return,
// the views stay valid.
IoResult<MappedInputs> map_inputs(std::string_view old_path, std::string_view new_path) noexcept {
  BD_TRY(old_descriptor, open_for_reading(old_path));
  BD_TRY(new_descriptor, open_for_reading(new_path));
  BD_TRY(old_view, map_whole_file(*old_descriptor));
  BD_TRY(new_view, map_whole_file(*new_descriptor));
  return MappedInputs{std::move(*old_view), std::move(*new_view)};
}

PatchTrailer trailer_for(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes) noexcept {
  return PatchTrailer{old.size(), hash_of(old), new_bytes.size(), hash_of(new_bytes)};
}

// Compresses the control stream into `output`, then the trailer when the
// settings ask for one, and closes it; the file is complete on disk when
// this succeeds.
IoStatus write_compressed_patch(const MappedInputs& inputs, FileDescriptor output, const DiffSettings& settings,
                                TaskControl* control) noexcept {
  const std::span<const std::uint8_t> old = inputs.old_file.bytes();
  const std::span<const std::uint8_t> new_bytes = inputs.new_file.bytes();
  // Hashed first: the search lets go of the new file's pages behind it.
  const PatchTrailer trailer = settings.integrity ? trailer_for(old, new_bytes) : PatchTrailer{};
  BD_TRY(file_writer, OutputWriter::open(std::move(output)));
  CompressionSettings compression = settings.compression;
  compression.checksum = settings.integrity;
  compression.workers = compression_workers(settings.threads, new_bytes.size());
  BD_TRY(compressor, PatchWriter::create(std::move(*file_writer), compression));
  MappedPagesReleaser releaser(new_bytes);
  SearchOptions options;
  options.releaser = &releaser;
  options.threads = settings.threads;
  options.search = settings.search;
  options.control = control;
  BD_RETURN_IF_ERROR(write_patch_stream(old, new_bytes, *compressor, options));
  BD_TRY(finished, compressor->finish());
  if (settings.integrity) BD_RETURN_IF_ERROR(finished->write_all(encode_trailer(trailer)));
  BD_RETURN_IF_ERROR(finished->flush());
  BD_RETURN_IF_ERROR(checkpoint(control));
  finished->close();
  return {};
}

}  // namespace

CallStatus diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffSettings& settings, TaskControl* control) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(new_path)) return std::unexpected(generic_failure(texts::kNewFileNotFound, new_path));
  auto inputs = map_inputs(old_path, new_path);
  if (!inputs) return std::unexpected(generic_failure(inputs.error()));

  // The patch path is looked at only now, after both inputs are mapped.
  auto prefix = temporary_path_for(patch_path);
  if (!prefix) return std::unexpected(generic_failure(prefix.error()));
  auto output = create_output_file(*prefix);
  if (!output) return std::unexpected(generic_failure(output.error()));
  if (auto written = write_compressed_patch(*inputs, std::move(output->descriptor), settings, control); !written) {
    return std::unexpected(generic_failure(written.error()));
  }
  if (auto published = publish_output(output->temporary, patch_path); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

}  // namespace bindelta
