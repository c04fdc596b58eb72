// Patch files built to hurt: every hostile control stream of the catalogue
// inside a frame, frames the decoder must refuse, and a cut inside every
// field. Each goes through the patch stream reader and the applier and must
// fail with its exact text. The old data sits in a heap block of exactly
// its size, so that the sanitizer build reports any read outside
// [0, old size).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/buffers.h"
#include "diff/reference/prefix_doubling_sort.h"
#include "diff/suffix_array.h"
#include "format/control_block.h"
#include "patch/apply_patch.h"
#include "support/bytes.h"
#include "support/control_stream.h"
#include "support/fuzz_checks.h"
#include "support/hostile_streams.h"
#include "support/streams.h"
#include "support/zstd_frames.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::ControlStream;
using support::joined;
using support::zstd_frame;

struct Outcome {
  std::optional<Bytes> output;  // on success
  std::string text;             // on failure
};

Outcome apply_file(const Bytes& old_bytes, const Bytes& file_bytes) {
  const support::ExactBuffer old(old_bytes);
  auto applied = support::apply_patch_file(old.span(), file_bytes);
  EXPECT_TRUE(applied) << applied.error().text;
  if (!applied) return {};
  if (applied->outcome.ok) return {applied->outcome.output, {}};
  return {std::nullopt, applied->outcome.text};
}

const Bytes kOld = bytes_of(support::kHostileOld);

class HostileStreams : public ::testing::TestWithParam<support::HostileStream> {};

TEST_P(HostileStreams, FailInsideAFrameWithTheirText) {
  const Outcome outcome = apply_file(kOld, zstd_frame(GetParam().stream));
  EXPECT_FALSE(outcome.output);
  EXPECT_EQ(outcome.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, HostileStreams, ::testing::ValuesIn(support::hostile_streams()),
                         [](const auto& info) { return info.param.name; });

struct FileCase {
  std::string name;
  Bytes file;
  std::string text;  // empty: applies, giving `output`
  Bytes output = {};
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// Files whose frames are at fault, or at the decoder's limits.
std::vector<FileCase> file_cases() {
  const Bytes x = ControlStream().entry(0, 1, 0).data("x").bytes();
  const Bytes valid = zstd_frame(x);
  Bytes wrong_checksum = zstd_frame(x, {.checksum = true});
  wrong_checksum.back() ^= 0x01;
  // A skippable frame: magic 0x184D2A50, a length of 3, three bytes.
  const Bytes skippable{0x50, 0x2a, 0x4d, 0x18, 0x03, 0x00, 0x00, 0x00, 1, 2, 3};
  return {
      {"WindowBeyondTheDecodersLimit", support::raw_frame(28, x), "Frame requires too much memory for decoding"},
      {"WindowAtTheDecodersLimit", support::raw_frame(27, x), "", bytes_of("x")},
      {"WrongContentChecksum", wrong_checksum, "Restored data doesn't match checksum"},
      {"RightContentChecksum", zstd_frame(x, {.checksum = true}), "", bytes_of("x")},
      {"TrailingGarbage", joined(valid, bytes_of("garbage")), "Unknown frame descriptor"},
      {"TrailingZeros", joined(valid, Bytes(8)), "Unknown frame descriptor"},
      {"TrailingMagicOnly", joined(valid, Bytes{0x28, 0xb5, 0x2f, 0xfd}), std::string(texts::kIncompleteFrame)},
      {"TrailingSkippableFrame", joined(valid, skippable), "", bytes_of("x")},
      {"EmptyFile", {}, std::string(texts::kIncompleteFrame)},
  };
}

class HostileFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(HostileFiles, FailWithTheirTextOrApply) {
  const FileCase& c = GetParam();
  const Outcome outcome = apply_file(kOld, c.file);
  if (c.text.empty()) {
    ASSERT_TRUE(outcome.output) << outcome.text;
    EXPECT_EQ(*outcome.output, c.output);
  } else {
    EXPECT_FALSE(outcome.output);
    EXPECT_EQ(outcome.text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFiles, ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return info.param.name; });

// A control stream whose two entries have add and copy bytes, so that a cut
// can fall into every field.
Bytes two_entry_stream() {
  return ControlStream().entry(3, 2, -1).data("\x01\x01\x01YZ").entry(4, 1, 0).zeros(4).data("!").bytes();
}

TEST(HostilePatch, TwoEntryStreamApplies) {
  const Outcome outcome = apply_file(kOld, zstd_frame(two_entry_stream()));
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
    const Outcome outcome = apply_file(kOld, zstd_frame(Bytes(stream.begin(), stream.begin() + length)));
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
    const Bytes whole = zstd_frame(two_entry_stream(), {.checksum = checksum});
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
      const Bytes stream =
          ControlStream().entry(0, 0, static_cast<std::int64_t>(start)).entry(length, 0, 0).zeros(length).bytes();
      const Outcome outcome = apply_file(kOld, zstd_frame(stream));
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
  EXPECT_EQ(apply_file({}, zstd_frame(ControlStream().entry(1, 0, 0).zeros(1).bytes())).text, texts::kUnexpectedEnd);
  const Outcome outcome = apply_file({}, zstd_frame(ControlStream().entry(0, 2, 5).data("ok").bytes()));
  ASSERT_TRUE(outcome.output) << outcome.text;
  EXPECT_EQ(*outcome.output, bytes_of("ok"));
}

// A source that claims to deliver every byte asked for without writing
// any: an endless copy at no cost.
class EndlessSource final : public ByteSource {
 public:
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    if (!sent_block_) {
      const ControlBlock control = encode_control({0, support::kMaxI64, 0});
      std::memcpy(destination.data(), control.data(), control.size());
      sent_block_ = true;
      return control.size();
    }
    return destination.size();
  }

 private:
  bool sent_block_ = false;
};

// The output is streamed: an endless copy costs the applier one chunk, and
// ends when the sink fails, with the sink's failure.
TEST(HostilePatch, EndlessOutputEndsWithTheSinkFailure) {
  class FillingSink final : public ByteSink {
   public:
    IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
      taken += bytes.size();
      if (taken > (std::uint64_t{1} << 30)) return std::unexpected(system_error(ENOSPC));
      return {};
    }
    std::uint64_t taken = 0;
  } sink;
  EndlessSource source;
  const IoStatus applied = apply_patch(kOld, source, sink);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "No space left on device (os error 28)");
  EXPECT_GT(sink.taken, std::uint64_t{1} << 30);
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
