#include "operations/rebuild.h"

#include <utility>

#include "operations/integrity.h"
#include "patch/apply_patch.h"
#include "patch/patch_stream_reader.h"

namespace bindelta {

IoResult<PatchInput> open_patch(const InputFile& patch) noexcept {
  BD_TRY(file, patch.identity.regular ? duplicate_descriptor(patch.descriptor) : spool_to_memory(patch.descriptor));
  BD_TRY(trailer, read_trailer(*file));
  return PatchInput{std::move(*file), *trailer};
}

IoStatus rebuild(std::span<const std::uint8_t> old, PatchInput patch, ByteSink& output,
                 const TaskControl* control) noexcept {
  BD_TRY(reader, PatchStreamReader::open(std::move(patch.file)));
  return apply_patch(old, *reader, output, control);
}

}  // namespace bindelta
