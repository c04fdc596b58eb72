/*
 * Writes and reads a fixed-size record at the end of a patch that holds the sizes and hashes of
 * the old and new files. The record is shaped as a zstd skippable frame, so zstd decoders pass
 * over it, and a hash in its last 8 bytes seals the rest. encode_trailer and decode_trailer share
 * the same byte offsets and must change together. Decoding tells apart no trailer, a damaged one,
 * one of another version and a valid one.
 */
#include "format/trailer.h"

#include <algorithm>
#include <cstring>

namespace bindelta {
namespace {

constexpr std::uint32_t kSkippableMagic = 0x184D2A5E;
// A skippable frame's size field leaves out the frame's own 8 bytes of magic and size.
constexpr std::uint32_t kFrameContentSize = kTrailerSize - 8;
constexpr std::array<std::uint8_t, 4> kRecordMagic = {'B', 'D', 'T', 'R'};
constexpr std::size_t kSealed = kTrailerSize - 8;

void store_le(std::uint8_t* out, std::uint64_t value, int bytes) noexcept {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_le(const std::uint8_t* in, int bytes) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

bool has_frame_magic(const std::uint8_t* bytes) noexcept { return load_le(bytes, 4) == kSkippableMagic; }
// Reads bytes 8 to 11, so the caller must have at least 12.
bool has_record_magic(const std::uint8_t* bytes) noexcept {
  return std::equal(kRecordMagic.begin(), kRecordMagic.end(), bytes + 8);
}

}  // namespace

// Either magic is enough, so a record with one of them broken is still recognised and can be
// reported as damaged instead of absent.
bool begins_trailer_record(std::span<const std::uint8_t> head) noexcept {
  if (head.size() >= kTrailerRecordHead && has_record_magic(head.data())) return true;
  return head.size() >= 4 && has_frame_magic(head.data());
}

TrailerBytes encode_trailer(const PatchTrailer& trailer) noexcept {
  TrailerBytes bytes{};
  store_le(bytes.data(), kSkippableMagic, 4);
  store_le(bytes.data() + 4, kFrameContentSize, 4);
  std::copy(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin() + 8);
  store_le(bytes.data() + 12, kTrailerVersion, 4);
  store_le(bytes.data() + 16, trailer.old_size, 8);
  std::copy(trailer.old_hash.begin(), trailer.old_hash.end(), bytes.begin() + 24);
  store_le(bytes.data() + 40, trailer.new_size, 8);
  std::copy(trailer.new_hash.begin(), trailer.new_hash.end(), bytes.begin() + 48);
  // Comes last, because it hashes everything written above.
  store_le(bytes.data() + kSealed, seal_of(std::span(bytes).first(kSealed)), 8);
  return bytes;
}

DecodedTrailer decode_trailer(std::span<const std::uint8_t> tail) noexcept {
  if (tail.size() < kTrailerSize) return {};
  // Only the last kTrailerSize bytes count; whatever precedes them in `tail` is ignored.
  const std::uint8_t* bytes = tail.data() + tail.size() - kTrailerSize;
  if (!begins_trailer_record({bytes, kTrailerRecordHead})) return {};
  const bool frame_magic = has_frame_magic(bytes);
  const bool record_magic = has_record_magic(bytes);
  DecodedTrailer decoded;
  decoded.state = TrailerState::damaged;
  if (!frame_magic || !record_magic || load_le(bytes + 4, 4) != kFrameContentSize ||
      load_le(bytes + kSealed, 8) != seal_of({bytes, kSealed})) {
    return decoded;
  }
  // Checked after the seal, so a corrupted version number shows as damage and only an intact
  // record of another version as unsupported.
  if (load_le(bytes + 12, 4) != kTrailerVersion) {
    decoded.state = TrailerState::unsupported;
    return decoded;
  }
  // The sizes and hashes are filled in for this state alone.
  decoded.state = TrailerState::valid;
  decoded.trailer.old_size = load_le(bytes + 16, 8);
  std::memcpy(decoded.trailer.old_hash.data(), bytes + 24, 16);
  decoded.trailer.new_size = load_le(bytes + 40, 8);
  std::memcpy(decoded.trailer.new_hash.data(), bytes + 48, 16);
  return decoded;
}

}  // namespace bindelta
