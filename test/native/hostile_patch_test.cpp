// Patch files built to hurt: every overflowing sum, lengths with bit 63
// set, seeks far outside the old data, frames the decoder must refuse, and
// a cut inside every field. Each goes through the patch stream reader and
// the applier and must fail with its exact text. The old data sits in a
// heap block of exactly its size, so that the sanitizer build reports any
// read outside [0, old size).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "diff/patch_writer.h"
#include "diff/reference/prefix_doubling_sort.h"
#include "diff/suffix_array.h"
#include "files/buffers.h"
#include "format/control_block.h"
#include "patch/apply_patch.h"
#include "support/checks.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fuzz::ExactBuffer;

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A control block of three raw words, as a damaged or hostile file holds.
Bytes block(std::uint64_t add, std::uint64_t copy, std::uint64_t seek_word) {
  Bytes bytes;
  for (const std::uint64_t word : {add, copy, seek_word}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

std::uint64_t negative(std::uint64_t magnitude) { return magnitude | kSignBit; }

// One frame made by the streaming compressor without a pledged size, as
// the diff writes them; `checksum` adds a content checksum.
Bytes frame(const Bytes& content, bool checksum = false) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, CompressionSettings::kDefaultLevel);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(content.size()) + 64);
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_continue);
  while (ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end) != 0) {
  }
  out.resize(output.pos);
  return out;
}

// A frame header without content size whose window descriptor asks for
// 2^window_log bytes, then the content as one raw, last block.
Bytes frame_with_window(unsigned window_log, const Bytes& content) {
  Bytes bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00, static_cast<std::uint8_t>((window_log - 10) << 3)};
  const std::uint32_t block_header = static_cast<std::uint32_t>(content.size() << 3) | 1;
  for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<std::uint8_t>(block_header >> (8 * i)));
  return joined(bytes, content);
}

struct Outcome {
  std::optional<Bytes> output;  // on success
  std::string text;             // on failure
};

Outcome apply_file(const Bytes& old_bytes, const Bytes& file_bytes) {
  const ExactBuffer old(old_bytes);
  auto applied = fuzz::apply_patch_file(old.span(), file_bytes);
  EXPECT_TRUE(applied) << applied.error().text;
  if (!applied) return {};
  if (applied->outcome.ok) return {applied->outcome.output, {}};
  return {std::nullopt, applied->outcome.text};
}

const Bytes kOld = bytes_of("abcdefghijklmnop");

struct HostileCase {
  std::string name;
  Bytes file;
  std::string text;  // empty: applies, giving `output`
  Bytes output = {};
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::vector<HostileCase> hostile_cases() {
  const std::string end(texts::kUnexpectedEnd);
  const std::string invalid(texts::kInvalidData);
  const Bytes x = bytes_of("x");
  const Bytes valid = frame(joined(block(0, 1, 0), x));
  Bytes wrong_checksum = frame(joined(block(0, 1, 0), x), true);
  wrong_checksum.back() ^= 0x01;
  // A skippable frame: magic 0x184D2A50, a length of 3, three bytes.
  const Bytes skippable{0x50, 0x2a, 0x4d, 0x18, 0x03, 0x00, 0x00, 0x00, 1, 2, 3};
  return {
      // Lengths are unsigned: bit 63 makes them huge, never negative.
      {"AddLengthWithBit63", frame(joined(block(kSignBit | 1, 0, 0), Bytes(64))), end},
      {"CopyLengthWithBit63", frame(joined(block(0, kSignBit, 0), Bytes(64))), end},
      {"BothLengthsWithBit63", frame(block(kSignBit, kSignBit, 0)), invalid},
      {"AddPlusCopyOverflows", frame(joined(block(kMaxU64, 1, 0), Bytes(64))), invalid},
      {"AddPlusCopyIsExactlyTheMaximum", frame(joined(block(kMaxU64 - 1, 1, 0), Bytes(64))), end},
      // The add bytes of a range that would overflow can never arrive, so
      // the data check speaks first.
      {"CursorPlusAddOverflows", frame(joined(joined(block(0, 0, kMaxI64), block(kSignBit + 2, 0, 0)), Bytes(64))),
       end},
      {"CursorPlusAddPlusSeekOverflows", frame(joined(block(2, 0, kMaxI64), Bytes(2))), invalid},
      {"SeekToTheLargestCursorIsAccepted", frame(block(0, 0, kMaxI64)), "", {}},
      {"SeekFarBelowZero", frame(joined(block(2, 0, negative(std::uint64_t{1} << 62)), Bytes(2))), invalid},
      {"SeekOfAllOnes", frame(block(0, 0, kMaxU64)), invalid},
      {"SeekJustBelowZero", frame(joined(block(3, 0, negative(4)), Bytes(3))), invalid},
      {"CursorFarBeyondThenEmptyAdd",
       frame(joined(joined(joined(block(0, 1, std::uint64_t{1} << 40), x), block(0, 1, 0)), x)), end},
      {"CursorOneBeyondThenEmptyAdd", frame(joined(joined(block(16, 0, 1), Bytes(16)), joined(block(0, 1, 0), x))),
       end},
      {"WindowBeyondTheDecodersLimit", frame_with_window(28, joined(block(0, 1, 0), x)),
       "Frame requires too much memory for decoding"},
      {"WindowAtTheDecodersLimit", frame_with_window(27, joined(block(0, 1, 0), x)), "", x},
      {"WrongContentChecksum", wrong_checksum, "Restored data doesn't match checksum"},
      {"RightContentChecksum", frame(joined(block(0, 1, 0), x), true), "", x},
      {"TrailingGarbage", joined(valid, bytes_of("garbage")), "Unknown frame descriptor"},
      {"TrailingZeros", joined(valid, Bytes(8)), "Unknown frame descriptor"},
      {"TrailingMagicOnly", joined(valid, Bytes{0x28, 0xb5, 0x2f, 0xfd}), std::string(texts::kIncompleteFrame)},
      {"TrailingSkippableFrame", joined(valid, skippable), "", x},
      {"EmptyFile", {}, std::string(texts::kIncompleteFrame)},
  };
}

class HostilePatchTable : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePatchTable, FailsWithItsTextOrApplies) {
  const HostileCase& c = GetParam();
  const Outcome outcome = apply_file(kOld, c.file);
  if (c.text.empty()) {
    ASSERT_TRUE(outcome.output) << outcome.text;
    EXPECT_EQ(*outcome.output, c.output);
  } else {
    EXPECT_FALSE(outcome.output);
    EXPECT_EQ(outcome.text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HostilePatchTable, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return info.param.name; });

// A control stream whose two entries have add and copy bytes, so that a cut
// can fall into every field.
Bytes two_entry_stream() {
  return joined(joined(joined(block(3, 2, negative(1)), bytes_of("\x01\x01\x01YZ")), block(4, 1, 0)),
                Bytes{0, 0, 0, 0, '!'});
}

TEST(HostilePatch, TwoEntryStreamApplies) {
  const Outcome outcome = apply_file(kOld, frame(two_entry_stream()));
  ASSERT_TRUE(outcome.output) << outcome.text;
  EXPECT_EQ(*outcome.output, bytes_of("bcdYZcdef!"));
}

// Cut at every length inside a complete frame: each control word, the add
// bytes and the copy bytes of both entries. Only a cut at the entry
// boundary gives a shorter new file.
TEST(HostilePatch, ControlStreamCutInsideEveryField) {
  const Bytes stream = two_entry_stream();
  const std::size_t boundary = 24 + 5;
  for (std::size_t length = 1; length < stream.size(); ++length) {
    SCOPED_TRACE(length);
    const Outcome outcome = apply_file(kOld, frame(Bytes(stream.begin(), stream.begin() + length)));
    if (length == boundary) {
      ASSERT_TRUE(outcome.output) << outcome.text;
      EXPECT_EQ(*outcome.output, bytes_of("bcdYZ"));
    } else {
      EXPECT_EQ(outcome.text, texts::kUnexpectedEnd);
    }
  }
}

// Cut at every length inside the frame itself: the header, the block
// header, the block.
TEST(HostilePatch, FrameCutAnywhereIsIncomplete) {
  for (const bool checksum : {false, true}) {
    const Bytes whole = frame(two_entry_stream(), checksum);
    for (std::size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "checksum " << checksum << ", length " << length);
      EXPECT_EQ(apply_file(kOld, Bytes(whole.begin(), whole.begin() + length)).text, texts::kIncompleteFrame);
    }
  }
}

// Every add range that ends at or before the old size is read in place;
// one byte more fails without reading it. With the old data in an exact
// heap block the sanitizer build turns a stray read into a report.
TEST(HostilePatch, AddRangesStayInsideTheOldData) {
  for (std::uint64_t start = 0; start <= kOld.size(); ++start) {
    for (std::uint64_t length = 0; start + length <= kOld.size() + 1; ++length) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", length " << length);
      const Bytes stream = joined(joined(block(0, 0, start), block(length, 0, 0)), Bytes(length));
      const Outcome outcome = apply_file(kOld, frame(stream));
      if (start + length <= kOld.size()) {
        ASSERT_TRUE(outcome.output) << outcome.text;
        EXPECT_EQ(*outcome.output, Bytes(kOld.begin() + start, kOld.begin() + start + length));
      } else {
        EXPECT_EQ(outcome.text, texts::kUnexpectedEnd);
      }
    }
  }
}

TEST(HostilePatch, EmptyOldDataTakesOnlyCopies) {
  EXPECT_EQ(apply_file({}, frame(joined(block(1, 0, 0), Bytes(1)))).text, texts::kUnexpectedEnd);
  const Outcome outcome = apply_file({}, frame(joined(block(0, 2, 5), bytes_of("ok"))));
  ASSERT_TRUE(outcome.output) << outcome.text;
  EXPECT_EQ(*outcome.output, bytes_of("ok"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A source that claims to deliver every byte asked for without writing
// any: the output grows as for a real endless copy, but its pages are
// never touched, so the growth reaches memory_limit() at no cost.
class EndlessSource final : public ByteSource {
 public:
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    if (!sent_block_) {
      const ControlBlock control = encode_control({0, kMaxI64, 0});
      std::memcpy(destination.data(), control.data(), control.size());
      sent_block_ = true;
      return control.size();
    }
    return destination.size();
  }

 private:
  bool sent_block_ = false;
};

TEST(HostilePatch, OutputBeyondTheMemoryLimitIsOutOfMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's realloc copies, touching every page";
  EndlessSource source;
  ByteBuffer output;
  const IoStatus applied = apply_patch(kOld, source, output);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, texts::kOutOfMemory);
  EXPECT_EQ(applied.error().kind, IoErrorKind::out_of_memory);
  EXPECT_LE(output.capacity(), memory_limit());
}

// An old file too large for the suffix arrays fails before any of it is
// read. The mapping reserves address space only.
TEST(HostilePatch, SuffixArraysBeyondTheMemoryLimitAreOutOfMemory) {
  const std::size_t size = std::max<std::size_t>(memory_limit() / 8, std::size_t{1} << 31);
  void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(address, MAP_FAILED);
  const std::span<const std::uint8_t> old(static_cast<const std::uint8_t*>(address), size);
  auto reference = reference::sort_suffixes(old);
  auto fast = build_suffix_array64(old);
  auto fast32 = build_suffix_array32(old);
  munmap(address, size);
  ASSERT_FALSE(reference);
  EXPECT_EQ(reference.error().text, texts::kOutOfMemory);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().text, texts::kOutOfMemory);
  ASSERT_FALSE(fast32);
  EXPECT_EQ(fast32.error().text, texts::kOutOfMemory);
}

}  // namespace
}  // namespace bindelta
