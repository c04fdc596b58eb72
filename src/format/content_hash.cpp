/*
 * Wraps XXH3 for whole buffers and for data arriving in pieces: feeding a ContentHasher the pieces
 * in order gives the same hash as one hash_of over them all. The 128-bit digests go through the
 * library's canonical form, so their bytes do not depend on the machine's byte order.
 */
#include "format/content_hash.h"

#include <cstring>

namespace bindelta {

void ContentHasher::update(std::span<const std::uint8_t> bytes) noexcept {
  size_ += bytes.size();
  if (!bytes.empty()) XXH3_128bits_update(&state_, bytes.data(), bytes.size());
}

ContentHash ContentHasher::digest() const noexcept {
  ContentHash hash{};
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_));
  std::memcpy(hash.data(), canonical.digest, hash.size());
  return hash;
}

ContentHash hash_of(std::span<const std::uint8_t> bytes) noexcept {
  ContentHash hash{};
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  std::memcpy(hash.data(), canonical.digest, hash.size());
  return hash;
}

std::uint64_t seal_of(std::span<const std::uint8_t> bytes) noexcept { return XXH3_64bits(bytes.data(), bytes.size()); }

HashText hash_to_hex(const ContentHash& hash) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  HashText hex{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    // High digit first: 0xAF becomes "af". The last element of hex stays the terminating zero.
    hex[2 * i] = kDigits[hash[i] >> 4];
    hex[2 * i + 1] = kDigits[hash[i] & 0xF];
  }
  return hex;
}

}  // namespace bindelta
