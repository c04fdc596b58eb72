// The checks a patch's trailer makes possible: that the old file is the one
// the patch was made from, before anything is decoded, and that the rebuilt
// bytes are the new file it was made for, before anything is published.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "control/task_control.h"
#include "files/file_access.h"
#include "format/content_hash.h"
#include "format/trailer.h"

namespace bindelta {

// The patch's trailer, read with one pread of its last bytes: nullopt for a
// patch of the plain format; "Patch trailer is damaged" or the unsupported
// version text for a trailer that cannot be trusted.
[[nodiscard]] IoResult<std::optional<PatchTrailer>> read_trailer(const FileDescriptor& patch) noexcept;
// The same for a patch in memory.
[[nodiscard]] IoResult<std::optional<PatchTrailer>> trailer_of(std::span<const std::uint8_t> patch) noexcept;

// The hash of `bytes`, taken a step at a time with a checkpoint and the
// progress in between; `hashed` counts the bytes of the phase done so far.
[[nodiscard]] IoResult<ContentHash> hash_in_steps(std::span<const std::uint8_t> bytes, TaskControl* control,
                                                  std::uint64_t& hashed) noexcept;

// "Old file does not match the patch: expected <size> bytes with hash
// <hex>" unless `old` has the trailer's old size and hash; hashing it is
// the phase `reading`.
[[nodiscard]] IoStatus check_old_file(const PatchTrailer& trailer, std::span<const std::uint8_t> old,
                                      TaskControl* control = nullptr) noexcept;

// A sink that hashes and counts what passes through it on its way on.
class HashingSink final : public ByteSink {
 public:
  explicit HashingSink(ByteSink& inner) noexcept : inner_(inner) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    hasher_.update(bytes);
    return inner_.write_all(bytes);
  }
  // "New file does not match the patch: ..." unless what passed has the
  // trailer's new size and hash.
  [[nodiscard]] IoStatus check_new_file(const PatchTrailer& trailer) const noexcept;

 private:
  ByteSink& inner_;
  ContentHasher hasher_;
};

}  // namespace bindelta
