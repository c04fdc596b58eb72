#include "operations/verify_operation.h"

#include <cstring>
#include <utility>

#include "base/buffers.h"
#include "files/file_access.h"
#include "files/input_file.h"
#include "operations/input_checks.h"
#include "operations/integrity.h"
#include "operations/rebuild.h"
#include "operations/texts.h"

namespace bindelta {
namespace {

// Compares the rebuilt bytes with a file as they arrive, reading it in
// order (a pipe will do). A difference is remembered, not reported, so that
// decoding goes on to the end and a damaged patch is still a failure rather
// than a mere "no".
class ComparingSink final : public ByteSink {
 public:
  explicit ComparingSink(const InputFile& file) noexcept : file_(file.descriptor) {}

  // Reads the first chunk, so that a new file that cannot be read fails
  // before the patch is looked at.
  [[nodiscard]] IoStatus prepare() noexcept {
    BD_RETURN_IF_ERROR(expected_.reserve(kChunk));
    return refill();
  }

  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    while (!bytes.empty() && same_) {
      if (position_ == expected_.size()) {
        BD_RETURN_IF_ERROR(refill());
        if (expected_.size() == 0) {
          same_ = false;  // the file is shorter
          break;
        }
      }
      const std::size_t count = std::min(bytes.size(), expected_.size() - position_);
      same_ = std::memcmp(expected_.data() + position_, bytes.data(), count) == 0;
      position_ += count;
      bytes = bytes.subspan(count);
    }
    return {};
  }

  // True when every byte matched and the file has no more.
  [[nodiscard]] IoResult<bool> matched() noexcept {
    if (!same_) return false;
    if (position_ < expected_.size()) return false;
    BD_RETURN_IF_ERROR(refill());
    return expected_.size() == 0;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;

  IoStatus refill() noexcept {
    expected_.clear();
    position_ = 0;
    BD_TRY(count, read_some(file_, expected_.free_space()));
    expected_.commit(*count);
    return {};
  }

  const FileDescriptor& file_;
  ByteBuffer expected_;  // [position_, size) not yet compared
  std::size_t position_ = 0;
  bool same_ = true;
};

struct VerifyInputs {
  const InputFile& old_file;
  std::string_view old_path;
  const InputFile& new_file;
  std::string_view new_path;
  const InputFile& patch_file;
  std::string_view patch_path;
};

IoResult<bool> rebuilds_new_file(const VerifyInputs& inputs, ComparingSink& compared, TaskControl* control) noexcept {
  const NamedInput old_input{inputs.old_file, texts::kOldFileChanged, inputs.old_path};
  BD_TRY(old, OldInput::of(inputs.old_file, control));
  BD_TRY(patch, open_patch(inputs.patch_file));
  const std::optional<PatchTrailer> trailer = patch->trailer;
  if (trailer) {
    BD_RETURN_IF_ERROR(unless_changed(check_old_file(*trailer, old->bytes(), control), old_input));
    // A new file of another size cannot be the one the patch makes.
    const InputIdentity& expected = inputs.new_file.identity;
    if (expected.regular && expected.size != trailer->new_size) return false;
  }
  HashingSink hashed(compared, trailer);
  const IoStatus rebuilt = rebuild(old->bytes(), std::move(*patch), hashed, control, Phase::verifying);
  BD_RETURN_IF_ERROR(inputs_unchanged({{inputs.patch_file, texts::kPatchFileChanged, inputs.patch_path}}));
  BD_RETURN_IF_ERROR(unless_changed(rebuilt, old_input));
  BD_RETURN_IF_ERROR(hashed.check_new_file());
  BD_TRY(matched, compared.matched());
  BD_RETURN_IF_ERROR(inputs_unchanged({old_input, {inputs.new_file, texts::kNewFileChanged, inputs.new_path}}));
  return *matched;
}

}  // namespace

// A directory as an input fails with "Is a directory (os error 21)". The
// patch is opened only once the new file has proved readable.
CallResult<bool> verify_patch(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                              TaskControl* control) noexcept {
  using enum InputRequest::Read;
  BD_TRY(files,
         read_inputs({{old_path, texts::kOldFileChanged, {}, in_place}, {new_path, texts::kNewFileChanged, {}, stream}},
                     control, lease_for_reading()));
  const auto& [old_file, new_file] = *files;
  ComparingSink compared(new_file);
  if (auto ready = compared.prepare(); !ready) return std::unexpected(generic_failure(std::move(ready.error())));
  BD_TRY(patch_file, read_inputs({{patch_path, texts::kPatchFileChanged, {}, stream}}, control, lease_for_reading()));
  const VerifyInputs inputs{old_file, old_path, new_file, new_path, (*patch_file)[0], patch_path};
  return as_call_result(rebuilds_new_file(inputs, compared, control));
}

}  // namespace bindelta
