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
#include "base/old_bytes.h"
#include "control/task_control.h"
#include "files/file_access.h"
#include "format/content_hash.h"
#include "format/trailer.h"
#include "patch/frame_header.h"

namespace bindelta {

// A patch file's bytes, for the walk over its frames.
class PatchFileBytes final : public PositionedBytes {
 public:
  explicit PatchFileBytes(const FileDescriptor& file) noexcept : file_(file) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) noexcept override {
    return bindelta::read_at(file_, offset, into);
  }

 private:
  const FileDescriptor& file_;
};

// The patch's trailer, found with one pread of its last bytes: nullopt for a
// patch of the plain format; "Patch trailer is damaged" or the unsupported
// version text for a trailer that cannot be trusted. Last bytes that are a
// trailer record, or begin like one, are the trailer only where the
// patch's frames lead to them (a walk over their headers); elsewhere they
// lie inside the last frame of a plain patch.
[[nodiscard]] IoResult<std::optional<PatchTrailer>> read_trailer(const FileDescriptor& patch) noexcept;
// The same for a patch in memory.
[[nodiscard]] IoResult<std::optional<PatchTrailer>> trailer_of(std::span<const std::uint8_t> patch) noexcept;

// A decoded trailer as a check can use it: nullopt for none; "Patch trailer
// is damaged" or the unsupported version text for one that cannot be
// trusted.
[[nodiscard]] IoResult<std::optional<PatchTrailer>> trusted(const DecodedTrailer& decoded) noexcept;

// Where the frames of a patch of `patch_size` bytes end: before its
// trailer, which the reader must not meet among them.
[[nodiscard]] inline std::uint64_t frames_end(std::uint64_t patch_size,
                                              const std::optional<PatchTrailer>& trailer) noexcept {
  return trailer ? patch_size - kTrailerSize : patch_size;
}

// The hash of `bytes`, taken a step at a time with a checkpoint and the
// progress in between; `hashed` counts the bytes of the phase done so far.
// Bytes read from a file are read once, in order, a window at a time.
[[nodiscard]] IoResult<ContentHash> hash_in_steps(OldBytes& bytes, TaskControl* control,
                                                  std::uint64_t& hashed) noexcept;
[[nodiscard]] IoResult<ContentHash> hash_in_steps(std::span<const std::uint8_t> bytes, TaskControl* control,
                                                  std::uint64_t& hashed) noexcept;

// "Old file does not match the patch: expected <size> bytes with hash
// <hex>" unless `old` has the trailer's old size and hash; hashing it is
// the phase `reading`. A failure of reading `old` is passed on unchanged.
[[nodiscard]] IoStatus check_old_file(const PatchTrailer& trailer, OldBytes& old,
                                      TaskControl* control = nullptr) noexcept;

// "New file does not match the patch: expected <size> bytes with hash
// <hex>", the trailer's new size and hash.
[[nodiscard]] IoError new_file_mismatch(const PatchTrailer& trailer) noexcept;

// Passes the rebuilt bytes on to `inner`. With a trailer it hashes and
// counts them, and bounds them by the trailer's new size: bytes that would
// pass it fail at once with "New file does not match the patch: ...",
// before they reach `inner`, so a patch that decodes to more than its
// trailer names never fills a disk or memory. Without one it only passes
// them on, unless the trailer is to come (a patch that is streamed in,
// whose trailer is its end): then it hashes them all.
class HashingSink final : public ByteSink {
 public:
  HashingSink(ByteSink& inner, const std::optional<PatchTrailer>& trailer) noexcept
      : inner_(inner), trailer_(trailer), hashing_(trailer.has_value()) {}
  struct TrailerToCome {};
  HashingSink(ByteSink& inner, TrailerToCome /*unused*/) noexcept : inner_(inner), hashing_(true) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;
  // "New file does not match the patch: ..." unless what passed has the
  // trailer's new size and hash; success without a trailer.
  [[nodiscard]] IoStatus check_new_file() const noexcept { return check_new_file(trailer_); }
  // The same against a trailer that came after the bytes.
  [[nodiscard]] IoStatus check_new_file(const std::optional<PatchTrailer>& trailer) const noexcept;

 private:
  ByteSink& inner_;
  std::optional<PatchTrailer> trailer_;
  bool hashing_;
  ContentHasher hasher_;
};

}  // namespace bindelta
