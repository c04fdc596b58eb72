#include "operations/rebuild.h"

#include <utility>

#include "files/file_access.h"
#include "patch/apply_patch.h"
#include "patch/patch_stream_reader.h"

namespace bindelta {

IoResult<ByteBuffer> rebuild_from_patch_file(std::span<const std::uint8_t> old, const FileDescriptor& patch) noexcept {
  BD_TRY(descriptor, duplicate_descriptor(patch));
  BD_TRY(reader, PatchStreamReader::open(std::move(*descriptor)));
  ByteBuffer output;
  BD_RETURN_IF_ERROR(apply_patch(old, *reader, output));
  return output;
}

}  // namespace bindelta
