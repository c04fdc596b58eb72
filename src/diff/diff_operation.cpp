#include "diff/diff_operation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "diff/compressing_writer.h"
#include "diff/fast_search.h"
#include "diff/patch_format.h"
#include "files/file_access.h"
#include "files/output_writer.h"

namespace bindelta {
namespace {

struct MappedInputs {
  MappedFile old_file;
  MappedFile new_file;
};

// Lets the pages of the new file's read-only mapping go once the search is
// past them, so that the peak holds a window of the new file: touched
// again, they come back from the page cache. The advice may be refused;
// that only costs memory.
class MappedPagesReleaser final : public NewBytesReleaser {
 public:
  explicit MappedPagesReleaser(std::span<const std::uint8_t> mapping) noexcept
      : mapping_(mapping), page_(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))) {}

  void release(std::uint64_t begin, std::uint64_t end) noexcept override {
    if (mapping_.empty() || page_ == 0) return;
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_.data());
    const std::uintptr_t from = (base + begin + page_ - 1) / page_ * page_;
    const std::uintptr_t to = (base + std::min<std::uint64_t>(end, mapping_.size())) / page_ * page_;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

 private:
  std::span<const std::uint8_t> mapping_;
  std::uintptr_t page_;
};

// Opens both inputs, then maps both; the descriptors are closed on return,
// the views stay valid.
IoResult<MappedInputs> map_inputs(std::string_view old_path, std::string_view new_path) noexcept {
  auto old_descriptor = open_for_reading(old_path);
  if (!old_descriptor) return std::unexpected(old_descriptor.error());
  auto new_descriptor = open_for_reading(new_path);
  if (!new_descriptor) return std::unexpected(new_descriptor.error());
  auto old_view = map_whole_file(*old_descriptor);
  if (!old_view) return std::unexpected(old_view.error());
  auto new_view = map_whole_file(*new_descriptor);
  if (!new_view) return std::unexpected(new_view.error());
  return MappedInputs{std::move(*old_view), std::move(*new_view)};
}

// Compresses the control stream into `output` and closes it; the file is
// complete on disk when this succeeds.
IoStatus write_compressed_patch(const MappedInputs& inputs, FileDescriptor output) noexcept {
  auto file_writer = OutputWriter::open(std::move(output));
  if (!file_writer) return std::unexpected(file_writer.error());
  auto compressor = CompressingWriter::create(std::move(*file_writer), kCompressionLevel);
  if (!compressor) return std::unexpected(compressor.error());
  MappedPagesReleaser releaser(inputs.new_file.bytes());
  FastSearchOptions options;
  options.releaser = &releaser;
  if (auto written = write_patch_stream_fast(inputs.old_file.bytes(), inputs.new_file.bytes(), *compressor, options);
      !written) {
    return written;
  }
  auto finished = compressor->finish();
  if (!finished) return std::unexpected(finished.error());
  if (auto flushed = finished->flush(); !flushed) return flushed;
  finished->close();
  return {};
}

}  // namespace

CallStatus diff_files(std::string_view old_path, std::string_view new_path,
                      std::string_view patch_path) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(new_path)) return std::unexpected(generic_failure(texts::kNewFileNotFound, new_path));
  auto inputs = map_inputs(old_path, new_path);
  if (!inputs) return std::unexpected(generic_failure(inputs.error()));

  // The patch path is looked at only now, after both inputs are mapped.
  auto prefix = temporary_path_for(patch_path);
  if (!prefix) return std::unexpected(generic_failure(prefix.error()));
  auto output = create_output_file(*prefix);
  if (!output) return std::unexpected(generic_failure(output.error()));
  if (auto written = write_compressed_patch(*inputs, std::move(output->descriptor)); !written) {
    return std::unexpected(generic_failure(written.error()));
  }
  if (auto published = publish_output(output->temporary, patch_path); !published) {
    return std::unexpected(generic_failure(published.error()));
  }
  return {};
}

}  // namespace bindelta
