// Where the patch engine finds the old bytes that an entry's add range
// names: in memory (the buffer forms, and inputs that are no regular file),
// or read from the old file where the patch points (files/old_file_reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/errors.h"

namespace bindelta {

// Adds old[k] to target[k] for every k < count, wrapping. Kept free of
// branches so that the compiler vectorises it.
inline void add_old_bytes(std::uint8_t* __restrict target, const std::uint8_t* __restrict old,
                          std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k) target[k] = static_cast<std::uint8_t>(target[k] + old[k]);
}

class OldBytes {
 public:
  virtual ~OldBytes() = default;

  // How many old bytes there are: [0, size()).
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;

  // Between 1 and `most` old bytes from `offset` on, valid until the next
  // call. "unexpected end of file" when [offset, offset + most) does not lie
  // in [0, size()) or `most` is 0: callers check their ranges first, this
  // is the last guard. A source that reads a file fails with kind
  // input_changed when the file holds fewer bytes than it had.
  [[nodiscard]] virtual IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset,
                                                                     std::size_t most) noexcept = 0;

  // Adds the old bytes from `offset` on to every byte of a non-empty
  // `target`, at once or by the next settle(): until then `target` must
  // stay where it is and nothing else may write it. The range fails as
  // view() fails; a source that defers the adds may also fail with the
  // failures of the reads it makes for the adds before this one.
  [[nodiscard]] virtual IoStatus add_to(std::uint64_t offset, std::span<std::uint8_t> target) noexcept;
  // Makes every add deferred so far; the read failures view() names.
  [[nodiscard]] virtual IoStatus settle() noexcept { return {}; }
  // Drops every add deferred so far, unmade: for a caller that gives up on
  // their targets (frees them) without settling.
  virtual void drop_deferred() noexcept {}
  // How many rebuilt bytes a caller should gather between two settle()
  // calls: a source that defers its adds reads the file once for all that
  // were gathered, so more bytes mean fewer reads. 0 for a source that adds
  // at once.
  [[nodiscard]] virtual std::size_t gathered_bytes() const noexcept { return 0; }

 protected:
  OldBytes() = default;
  OldBytes(const OldBytes&) = default;
  OldBytes& operator=(const OldBytes&) = default;

  // Whether [offset, offset + most) is a non-empty range inside [0, size).
  [[nodiscard]] static bool holds(std::uint64_t size, std::uint64_t offset, std::size_t most) noexcept {
    return most > 0 && offset <= size && most <= size - offset;
  }
};

// The adds as view() hands the old bytes out, piece by piece.
inline IoStatus OldBytes::add_to(std::uint64_t offset, std::span<std::uint8_t> target) noexcept {
  while (!target.empty()) {
    BD_TRY(piece, view(offset, target.size()));
    add_old_bytes(target.data(), piece->data(), piece->size());
    offset += piece->size();
    target = target.subspan(piece->size());
  }
  return {};
}

// Old bytes held in memory: every view is one piece.
class SpanOldBytes final : public OldBytes {
 public:
  SpanOldBytes() = default;
  explicit SpanOldBytes(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t most) noexcept override {
    if (!holds(bytes_.size(), offset, most)) return std::unexpected(unexpected_end_error());
    return bytes_.subspan(static_cast<std::size_t>(offset), most);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace bindelta
