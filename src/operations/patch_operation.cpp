#include "operations/patch_operation.h"

#include <cerrno>
#include <utility>

#include "files/file_access.h"
#include "files/input_file.h"
#include "files/output_destination.h"
#include "files/output_writer.h"
#include "operations/input_checks.h"
#include "operations/integrity.h"
#include "operations/rebuild.h"

namespace bindelta {
namespace {

// A directory as the old file fails as it did when it was mapped.
constexpr int kDirectoryInputError = ENODEV;

struct PatchInputs {
  const InputFile& old_file;
  std::string_view old_path;
  const InputFile& patch_file;
  std::string_view patch_path;
};

// Rebuilds straight into the output's temporary file (or into the device
// it names), which only the final publish makes the file at new_path; it is
// removed on every failure. With a trailer, the old file is checked before
// anything is decoded and the new bytes before the publish. A new file
// takes the old file's permission bits.
IoStatus rebuild_and_publish(const PatchInputs& inputs, std::string_view new_path,
                             const TaskControl* control) noexcept {
  const std::span<const std::uint8_t> old = inputs.old_file.bytes();
  BD_TRY(patch, open_patch(inputs.patch_file));
  const std::optional<PatchTrailer> trailer = patch->trailer;
  if (trailer) BD_RETURN_IF_ERROR(check_old_file(*trailer, old));
  BD_TRY(destination, OutputDestination::open(new_path, inputs.old_file.identity.permission_bits));
  FileDescriptor output = destination->take_descriptor();
  if (trailer && !destination->writes_directly()) BD_RETURN_IF_ERROR(reserve_storage(output, trailer->new_size));
  BD_TRY(writer, OutputWriter::open(std::move(output)));
  WriterSink written(*writer);
  HashingSink hashed(written);
  const IoStatus rebuilt = rebuild(old, std::move(*patch), hashed, control);
  // A patch cut short under the reader fails as changed, not as damaged.
  BD_RETURN_IF_ERROR(inputs_unchanged({{inputs.patch_file, texts::kPatchFileChanged, inputs.patch_path}}));
  BD_RETURN_IF_ERROR(rebuilt);
  if (trailer) BD_RETURN_IF_ERROR(hashed.check_new_file(*trailer));
  BD_RETURN_IF_ERROR(writer->flush());
  BD_RETURN_IF_ERROR(inputs_unchanged({{inputs.old_file, texts::kOldFileChanged, inputs.old_path}}));
  BD_RETURN_IF_ERROR(checkpoint(control));
  BD_RETURN_IF_ERROR(destination->publish());
  writer->close();
  return {};
}

}  // namespace

CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       const TaskControl* control) noexcept {
  if (!file_status(old_path)) return std::unexpected(generic_failure(texts::kOldFileNotFound, old_path));
  if (!file_status(patch_path)) {
    return std::unexpected(generic_failure(texts::kPatchFileNotFound, patch_path));
  }
  auto old_file = read_input_file(old_path, kDirectoryInputError);
  if (!old_file) return std::unexpected(input_failure(old_file.error(), texts::kOldFileChanged, old_path));
  auto patch_file = open_input_file(patch_path);
  if (!patch_file) return std::unexpected(generic_failure(patch_file.error()));
  return as_call_status(
      rebuild_and_publish(PatchInputs{*old_file, old_path, *patch_file, patch_path}, new_path, control));
}

}  // namespace bindelta
