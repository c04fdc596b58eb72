/*
 * Pins the byte layout of control entries by comparing encoder output with literal bytes and
 * decoding it back, so a matching change to both directions still fails.
 */
#include "format/control_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace bindelta {
namespace {

struct SignedCase {
  std::int64_t value;
  SignedWord word;
};

class SignedWordTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedWordTest, EncodesAsSignAndMagnitudeAndDecodesBack) {
  const SignedCase& c = GetParam();
  EXPECT_EQ(encode_signed(c.value), c.word);
  EXPECT_EQ(decode_signed(c.word.data()), c.value);
}

// Bytes run from least to most significant, with the sign in the top bit of the last: -16 is 0x10
// first and 0x80 last, not two's complement.
INSTANTIATE_TEST_SUITE_P(Words, SignedWordTest,
                         ::testing::Values(SignedCase{-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
                                           SignedCase{0, {0, 0, 0, 0, 0, 0, 0, 0}},
                                           SignedCase{std::int64_t{1} << 62, {0, 0, 0, 0, 0, 0, 0, 0x40}},
                                           SignedCase{-16, {0x10, 0, 0, 0, 0, 0, 0, 0x80}},
                                           SignedCase{std::numeric_limits<std::int64_t>::max(),
                                                      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}}));

// Zero encodes to all zero bytes, so this second form of zero cannot join the round-trip cases and
// is only decoded.
TEST(SignedWord, OnlySignBitDecodesToZero) {
  const SignedWord word{0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(decode_signed(word.data()), 0);
}

TEST(ControlBlock, RoundTripsAndKeepsHugeLengthsUnsigned) {
  const ControlEntry entry{16, 0, -16};
  const ControlBlock block = encode_control(entry);
  const ControlBlock expected{16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(block, expected);
  EXPECT_EQ(decode_control(block.data()), entry);

  // With every bit set, each length reads as 2^64 - 1, while the seek gives its top bit to the
  // sign and keeps a magnitude of 2^63 - 1.
  ControlBlock huge{};
  huge.fill(0xff);
  const ControlEntry decoded = decode_control(huge.data());
  EXPECT_EQ(decoded.add_length, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(decoded.copy_length, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(decoded.seek, -std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace bindelta
