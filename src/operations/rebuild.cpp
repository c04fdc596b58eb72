#include "operations/rebuild.h"

#include <utility>

#include "base/memory_limit.h"

#include "operations/integrity.h"
#include "patch/apply_patch.h"

namespace bindelta {
namespace {

// Tells the control how far decoding has come after each read.
class ProgressSource final : public ByteSource {
 public:
  ProgressSource(PatchStreamReader& reader, TaskControl& control) noexcept : reader_(reader), control_(control) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    auto count = reader_.read(destination);
    control_.advance_to(reader_.consumed());
    return count;
  }

 private:
  PatchStreamReader& reader_;
  TaskControl& control_;
};

// A patch that is not a regular file is held in memory, beside the old
// file, with room left for decoding it.
std::uint64_t spool_bound() noexcept {
  const std::uint64_t available = memory_available();
  const std::uint64_t decoding = decoding_memory();
  return available > decoding ? available - decoding : 0;
}

}  // namespace

IoResult<OldInput> OldInput::of(const InputFile& file) noexcept {
  OldInput old;
  if (!file.read_in_place) {
    old.held_ = SpanOldBytes(file.bytes());
    return old;
  }
  BD_TRY(reader, OldFileReader::open(file.descriptor, file.identity.size));
  old.reader_.emplace(std::move(*reader));
  return old;
}

IoResult<PatchInput> open_patch(const InputFile& patch) noexcept {
  BD_TRY(file, patch.identity.regular ? duplicate_descriptor(patch.descriptor)
                                      : spool_to_memory(patch.descriptor, spool_bound()));
  BD_TRY(size, open_file_size(*file));
  BD_TRY(trailer, read_trailer(*file));
  return PatchInput{std::move(*file), *size, *trailer};
}

IoStatus rebuild(OldBytes& old, PatchStreamReader reader, std::uint64_t patch_size, ByteSink& output,
                 TaskControl* control, Phase phase) noexcept {
  if (control == nullptr) return apply_patch(old, reader, output, nullptr);
  control->begin_phase(phase, patch_size);
  ProgressSource source(reader, *control);
  return apply_patch(old, source, output, control);
}

IoStatus rebuild(OldBytes& old, PatchInput patch, ByteSink& output, TaskControl* control, Phase phase) noexcept {
  BD_TRY(reader, PatchStreamReader::open(std::move(patch.file), {frames_end(patch.size, patch.trailer), control}));
  return rebuild(old, std::move(*reader), patch.size, output, control, phase);
}

}  // namespace bindelta
