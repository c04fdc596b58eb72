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
#include "operations/integrity.h"
#include "operations/sinks.h"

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

// Hashing both inputs is the phase `reading`.
IoResult<PatchTrailer> trailer_for(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                   TaskControl* control) noexcept {
  begin_phase(control, Phase::reading, old.size() + new_bytes.size());
  std::uint64_t hashed = 0;
  BD_TRY(old_hash, hash_in_steps(old, control, hashed));
  BD_TRY(new_hash, hash_in_steps(new_bytes, control, hashed));
  return PatchTrailer{old.size(), *old_hash, new_bytes.size(), *new_hash};
}

// Compresses the control stream into `output`, then the trailer when the
// settings ask for one. `releaser` (may be null) is told which new bytes
// the search is done with.
IoStatus write_patch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes, ByteSink& output,
                     const DiffSettings& settings, TaskControl* control, NewBytesReleaser* releaser) noexcept {
  // Hashed first: the search lets go of the new file's pages behind it.
  PatchTrailer trailer;
  if (settings.integrity) {
    BD_TRY(hashed, trailer_for(old, new_bytes, control));
    trailer = *hashed;
  }
  CompressionSettings compression = settings.compression;
  compression.checksum = settings.integrity;
  BD_TRY(compressor, PatchWriter::create(output, compression));
  SearchOptions options;
  options.releaser = releaser;
  options.threads = settings.threads;
  options.control = control;
  BD_RETURN_IF_ERROR(write_patch_stream(old, new_bytes, *compressor, options));
  BD_RETURN_IF_ERROR(compressor->finish());
  if (settings.integrity) BD_RETURN_IF_ERROR(output.write_all(encode_trailer(trailer)));
  return checkpoint(control);
}

// Writes the patch into `output` and closes it; the file is complete on
// disk when this succeeds.
IoStatus write_patch_file(const MappedInputs& inputs, FileDescriptor output, const DiffSettings& settings,
                          TaskControl* control) noexcept {
  BD_TRY(file_writer, OutputWriter::open(std::move(output)));
  WriterSink written(*file_writer);
  MappedPagesReleaser releaser(inputs.new_file.bytes());
  BD_RETURN_IF_ERROR(
      write_patch(inputs.old_file.bytes(), inputs.new_file.bytes(), written, settings, control, &releaser));
  BD_RETURN_IF_ERROR(file_writer->flush());
  BD_RETURN_IF_ERROR(checkpoint(control));
  file_writer->close();
  return {};
}

}  // namespace

CallStatus diff_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                      const DiffSettings& settings, TaskControl* control) noexcept {
  if (auto found = file_status(old_path); !found) {
    return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path, std::move(found.error())));
  }
  if (auto found = file_status(new_path); !found) {
    return std::unexpected(generic_failure(texts::kNewFileNotFound, new_path, std::move(found.error())));
  }
  auto inputs = map_inputs(old_path, new_path);
  if (!inputs) return std::unexpected(generic_failure(inputs.error()));

  // The patch path is looked at only now, after both inputs are mapped.
  auto prefix = temporary_path_for(patch_path);
  if (!prefix) return std::unexpected(generic_failure(prefix.error()));
  auto output = create_output_file(*prefix);
  if (!output) return std::unexpected(generic_failure(reported_against(std::move(output.error()), patch_path)));
  if (auto written = write_patch_file(*inputs, std::move(output->descriptor), settings, control); !written) {
    return std::unexpected(generic_failure(written.error()));
  }
  if (auto published = publish_output(output->temporary, patch_path); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

CallResult<ByteBuffer> diff_bytes(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                  const DiffSettings& settings, std::uint64_t max_size, TaskControl* control) noexcept {
  ByteBuffer patch;
  MemorySink memory(patch, max_size);
  if (auto written = write_patch(old, new_bytes, memory, settings, control, nullptr); !written) {
    return std::unexpected(generic_failure(std::move(written.error())));
  }
  return patch;
}

}  // namespace bindelta
