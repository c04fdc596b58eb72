/*
 * Finds a patch's trailer and holds the old and the rebuilt bytes against the sizes and hashes it
 * records. The last kTrailerSize bytes are decoded first, and a walk over the frames then decides
 * whether they count as a trailer. Old bytes are hashed in steps, while HashingSink hashes new
 * bytes as they pass, so its final check means something only after the last write.
 */
#include "operations/integrity.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "operations/texts.h"

namespace bindelta {
namespace {

IoError mismatch(IoErrorKind kind, std::string_view prefix, std::uint64_t size, const ContentHash& hash) noexcept {
  char detail[96];
  std::snprintf(detail, sizeof detail, "%" PRIu64 " bytes with hash %s", size, hash_to_hex(hash).data());
  return IoError{kind, joined_text(prefix, detail)};
}

// A hash step: long enough to cost nothing, short enough to answer a
// cancellation at once.
constexpr std::size_t kHashStep = std::size_t{8} << 20;

// A record, sound or not, is the trailer only where the frames lead to it;
// otherwise its bytes are part of a plain patch's last frame, whose new
// bytes may well end with a patch that has a trailer (the walk reads the
// headers alone).
IoResult<std::optional<PatchTrailer>> confirmed(const DecodedTrailer& decoded, PositionedBytes& patch,
                                                std::uint64_t size) noexcept {
  // Without a trailer record the walk is skipped, so such a patch costs no more than the look at
  // its tail.
  if (decoded.state != TrailerState::absent) {
    BD_TRY(layout, walk_frames(patch, size));
    if (!layout->last_trailer) return std::nullopt;
  }
  return trusted(decoded);
}

}  // namespace

IoResult<std::optional<PatchTrailer>> trusted(const DecodedTrailer& decoded) noexcept {
  switch (decoded.state) {
    case TrailerState::absent: return std::nullopt;
    case TrailerState::valid: return decoded.trailer;
    case TrailerState::damaged: return std::unexpected(trailer_damaged_error());
    case TrailerState::unsupported:
      return std::unexpected(make_io_error(IoErrorKind::trailer_version, texts::kTrailerUnsupported));
  }
  return std::nullopt;
}

IoError new_file_mismatch(const PatchTrailer& trailer) noexcept {
  return mismatch(IoErrorKind::new_file_mismatch, texts::kNewFileMismatch, trailer.new_size, trailer.new_hash);
}

IoResult<std::optional<PatchTrailer>> read_trailer(const FileDescriptor& patch) noexcept {
  BD_TRY(size, open_file_size(patch));
  // The offset below is unsigned and would wrap for a shorter patch.
  if (*size < kTrailerSize) return std::nullopt;
  TrailerBytes tail{};
  BD_TRY(count, read_at(patch, *size - kTrailerSize, tail));
  PatchFileBytes bytes(patch);
  // The read may return fewer bytes than asked for, so only those that arrived are decoded.
  return confirmed(decode_trailer(std::span(tail).first(*count)), bytes, *size);
}

IoResult<std::optional<PatchTrailer>> trailer_of(std::span<const std::uint8_t> patch) noexcept {
  if (patch.size() < kTrailerSize) return std::nullopt;
  SpanBytes bytes(patch);
  return confirmed(decode_trailer(patch.last(kTrailerSize)), bytes, patch.size());
}

IoResult<ContentHash> hash_in_steps(OldBytes& bytes, TaskControl* control, std::uint64_t& hashed) noexcept {
  ContentHasher hasher;
  // An input of 20 MiB takes steps of 8, 8 and 4 MiB; an empty one takes none and gets the digest
  // of no bytes.
  for (std::uint64_t at = 0; at < bytes.size();) {
    BD_RETURN_IF_ERROR(checkpoint(control));
    BD_TRY(step, bytes.view(at, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - at, kHashStep))));
    hasher.update(*step);
    at += step->size();
    // The count is carried on, not reset: after a first file of 10 MiB, an 8 MiB step of a second
    // reports 18 MiB.
    hashed += step->size();
    advance_to(control, hashed);
  }
  return hasher.digest();
}

IoResult<ContentHash> hash_in_steps(std::span<const std::uint8_t> bytes, TaskControl* control,
                                    std::uint64_t& hashed) noexcept {
  SpanOldBytes in_memory(bytes);
  return hash_in_steps(in_memory, control, hashed);
}

IoStatus check_old_file(const PatchTrailer& trailer, OldBytes& old, TaskControl* control) noexcept {
  // A wrong size fails here before a byte is read or the phase begins.
  if (old.size() == trailer.old_size) {
    begin_phase(control, Phase::reading, old.size());
    std::uint64_t hashed = 0;
    BD_TRY(hash, hash_in_steps(old, control, hashed));
    if (*hash == trailer.old_hash) return {};
  }
  return std::unexpected(
      mismatch(IoErrorKind::old_file_mismatch, texts::kOldFileMismatch, trailer.old_size, trailer.old_hash));
}

IoStatus HashingSink::write_all(std::span<const std::uint8_t> bytes) noexcept {
  // Comparing with the room left avoids a sum that could overflow, and the room cannot wrap
  // because earlier writes passed this same test. With a new size of 10 and 7 bytes hashed, 3 more
  // pass and 4 fail.
  if (trailer_ && bytes.size() > trailer_->new_size - hasher_.size()) {
    return std::unexpected(new_file_mismatch(*trailer_));
  }
  if (hashing_) hasher_.update(bytes);
  return inner_.write_all(bytes);
}

IoStatus HashingSink::check_new_file(const std::optional<PatchTrailer>& trailer) const noexcept {
  // The bound in write_all stops only excess bytes, so output that ends too short is caught here.
  if (trailer && (hasher_.size() != trailer->new_size || hasher_.digest() != trailer->new_hash)) {
    return std::unexpected(new_file_mismatch(*trailer));
  }
  return {};
}

}  // namespace bindelta
