#include "operations/integrity.h"

#include <cinttypes>
#include <cstdio>

namespace bindelta {
namespace {

IoError mismatch(std::string_view prefix, std::uint64_t size, const ContentHash& hash) noexcept {
  char detail[96];
  std::snprintf(detail, sizeof detail, "%" PRIu64 " bytes with hash %s", size, hash_to_hex(hash).data());
  return other_error(joined_text(prefix, detail));
}

}  // namespace

IoResult<std::optional<PatchTrailer>> read_trailer(const FileDescriptor& patch) noexcept {
  BD_TRY(size, open_file_size(patch));
  if (*size < kTrailerSize) return std::nullopt;
  TrailerBytes tail{};
  BD_TRY(count, read_at(patch, *size - kTrailerSize, tail));
  const DecodedTrailer decoded = decode_trailer(std::span(tail).first(*count));
  switch (decoded.state) {
    case TrailerState::absent: return std::nullopt;
    case TrailerState::valid: return decoded.trailer;
    case TrailerState::damaged: return std::unexpected(invalid_data_error(texts::kTrailerDamaged));
    case TrailerState::unsupported: return std::unexpected(invalid_data_error(texts::kTrailerUnsupported));
  }
  return std::nullopt;
}

IoStatus check_old_file(const PatchTrailer& trailer, std::span<const std::uint8_t> old) noexcept {
  if (old.size() != trailer.old_size || hash_of(old) != trailer.old_hash) {
    return std::unexpected(mismatch(texts::kOldFileMismatch, trailer.old_size, trailer.old_hash));
  }
  return {};
}

IoStatus HashingSink::check_new_file(const PatchTrailer& trailer) const noexcept {
  if (hasher_.size() != trailer.new_size || hasher_.digest() != trailer.new_hash) {
    return std::unexpected(mismatch(texts::kNewFileMismatch, trailer.new_size, trailer.new_hash));
  }
  return {};
}

}  // namespace bindelta
