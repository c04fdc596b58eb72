/*
 * Encodes one sample trailer and checks the state decoding reports when its bytes are intact,
 * altered, or resealed under another version, and when the input holds no trailer at all. The
 * sample is fixed, so each run sees the same bytes.
 */
#include "format/trailer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bindelta {
namespace {

PatchTrailer sample() {
  PatchTrailer trailer;
  // Eight different byte values, so a byte misplaced on one side only changes the size read back.
  trailer.old_size = 0x0102030405060708ULL;
  trailer.old_hash = hash_of(std::vector<std::uint8_t>{1, 2, 3});
  trailer.new_size = 42;
  trailer.new_hash = hash_of(std::vector<std::uint8_t>{4, 5});
  return trailer;
}

TEST(Trailer, RoundTripsAfterAnyPrefix) {
  const TrailerBytes bytes = encode_trailer(sample());
  std::vector<std::uint8_t> patch(100, 0x28);
  patch.insert(patch.end(), bytes.begin(), bytes.end());
  const DecodedTrailer decoded = decode_trailer(patch);
  ASSERT_EQ(decoded.state, TrailerState::valid);
  EXPECT_EQ(decoded.trailer, sample());
  // A skippable frame: magic 0x184D2A5E, content size 64, little-endian.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{0x5E, 0x2A, 0x4D, 0x18, 64, 0, 0, 0}));
}

TEST(Trailer, EveryDamagedByteIsDamage) {
  const TrailerBytes good = encode_trailer(sample());
  // The walk includes the frame header, so even a broken magic number must read as damaged, not
  // absent.
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      TrailerBytes bytes = good;
      bytes[at] ^= flip;
      EXPECT_EQ(decode_trailer(bytes).state, TrailerState::damaged) << "byte " << at << " flip " << int{flip};
    }
  }
}

TEST(Trailer, ALaterVersionIsNotRead) {
  TrailerBytes bytes = encode_trailer(sample());
  bytes[12] = 2;
  // The seal covers the first 64 bytes, byte 12 included, so it is recomputed and stored
  // little-endian in bytes 64 to 71.
  const std::uint64_t seal = seal_of(std::span(bytes).first(64));
  for (int i = 0; i < 8; ++i) bytes[64 + i] = static_cast<std::uint8_t>(seal >> (8 * i));
  EXPECT_EQ(decode_trailer(bytes).state, TrailerState::unsupported);
}

TEST(Trailer, PlainPatchesHaveNone) {
  EXPECT_EQ(decode_trailer(std::vector<std::uint8_t>(kTrailerSize - 1, 0)).state, TrailerState::absent);
  EXPECT_EQ(decode_trailer(std::vector<std::uint8_t>(500, 0xA5)).state, TrailerState::absent);
  // Another writer's skippable frame of another size is not ours.
  std::vector<std::uint8_t> foreign(kTrailerSize, 0);
  // Little-endian 0x184D2A50: its last digit differs from the trailer's magic, and the size field
  // stays 0 instead of 64.
  foreign[0] = 0x50;
  foreign[1] = 0x2A;
  foreign[2] = 0x4D;
  foreign[3] = 0x18;
  EXPECT_EQ(decode_trailer(foreign).state, TrailerState::absent);
}

}  // namespace
}  // namespace bindelta
