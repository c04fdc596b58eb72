#include "operations/verify_operation.h"

#include <cstring>
#include <utility>

#include "files/buffers.h"
#include "files/file_access.h"
#include "operations/integrity.h"
#include "operations/rebuild.h"

namespace bindelta {
namespace {

IoResult<ByteBuffer> read_file(std::string_view path, const TaskControl* control) noexcept {
  BD_TRY(descriptor, open_for_reading(path));
  BD_TRY(bytes, read_whole_file(*descriptor));
  BD_RETURN_IF_ERROR(checkpoint(control));
  return std::move(*bytes);
}

// Compares the rebuilt bytes with a file as they arrive. A difference is
// remembered, not reported, so that decoding goes on to the end and a
// damaged patch is still a failure rather than a mere "no".
class ComparingSink final : public ByteSink {
 public:
  explicit ComparingSink(FileDescriptor file) noexcept : file_(std::move(file)) {}

  [[nodiscard]] IoStatus prepare() noexcept { return expected_.reserve(kChunk); }

  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    while (!bytes.empty() && same_) {
      const std::size_t count = std::min(bytes.size(), kChunk);
      BD_TRY(read, read_at(file_, offset_, {expected_.data(), count}));
      same_ = *read == count && std::memcmp(expected_.data(), bytes.data(), count) == 0;
      offset_ += count;
      bytes = bytes.subspan(count);
    }
    return {};
  }

  // True when every byte matched and the file has no more.
  [[nodiscard]] IoResult<bool> matched() noexcept {
    if (!same_) return false;
    std::uint8_t extra = 0;
    BD_TRY(read, read_at(file_, offset_, {&extra, 1}));
    return *read == 0;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;
  FileDescriptor file_;
  ByteBuffer expected_;
  std::uint64_t offset_ = 0;
  bool same_ = true;
};

IoResult<bool> rebuilds_new_file(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                                 TaskControl* control) noexcept {
  BD_TRY(old, read_file(old_path, control));
  BD_TRY(expected, open_for_reading(new_path));
  // One byte read now, so that a new file that cannot be read (a directory)
  // fails here, before the patch is looked at.
  std::uint8_t first = 0;
  BD_RETURN_IF_ERROR(read_at(*expected, 0, {&first, 1}));
  BD_TRY(patch, open_patch(patch_path));
  const std::optional<PatchTrailer> trailer = patch->trailer;
  if (trailer) {
    BD_RETURN_IF_ERROR(check_old_file(*trailer, old->bytes(), control));
    // A new file of another size cannot be the one the patch makes.
    BD_TRY(size, open_file_size(*expected));
    if (*size != trailer->new_size) return false;
  }
  ComparingSink compared(std::move(*expected));
  BD_RETURN_IF_ERROR(compared.prepare());
  HashingSink hashed(compared);
  BD_RETURN_IF_ERROR(rebuild(old->bytes(), std::move(*patch), hashed, control, Phase::verifying));
  if (trailer) BD_RETURN_IF_ERROR(hashed.check_new_file(*trailer));
  return compared.matched();
}

}  // namespace

CallResult<bool> verify_patch(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                              TaskControl* control) noexcept {
  auto verdict = rebuilds_new_file(old_path, new_path, patch_path, control);
  if (!verdict) return std::unexpected(generic_failure(verdict.error()));
  return *verdict;
}

}  // namespace bindelta
