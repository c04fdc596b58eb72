#include "patch/patch_stream_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory_sink.h"
#include "format/trailer.h"
#include "patch/apply_patch.h"
#include "support/bytes.h"
#include "support/control_stream.h"
#include "support/streams.h"
#include "support/zstd_frames.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::joined;
using support::random_bytes;

// The frames of a one-shot compressor call, content size in the header.
Bytes compressed(const Bytes& content) { return support::zstd_frame(content, {.declare_size = true}); }

// On failure the test is marked as failed and a closed descriptor is returned, so the caller still
// gets a value.
FileDescriptor file_holding(const Bytes& content) {
  auto file = support::memory_file(content);
  EXPECT_TRUE(file) << file.error().text;
  return file ? std::move(*file) : FileDescriptor();
}

// Opening must succeed even for content that is not a valid patch. Bad input is reported by read,
// which the failure tests rely on.
PatchStreamReader reader_on(FileDescriptor file) {
  auto reader = PatchStreamReader::open(std::move(file));
  EXPECT_TRUE(reader) << reader.error().text;
  return std::move(*reader);
}

// Everything the reader delivers, `chunk` bytes at a time, up to its end or
// its first failure.
IoResult<Bytes> read_all(PatchStreamReader& reader, std::size_t chunk) {
  Bytes all;
  Bytes buffer(chunk);
  for (;;) {
    BD_TRY(count, reader.read(buffer));
    // Zero ends the loop, so the chunk size must be at least one: an empty destination has no room
    // for progress.
    if (*count == 0) return all;
    EXPECT_LE(*count, chunk);
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

void expect_failure(const Bytes& file_content, std::string_view text, IoErrorKind kind) {
  PatchStreamReader reader = reader_on(file_holding(file_content));
  auto result = read_all(reader, 4096);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, text);
  EXPECT_EQ(result.error().kind, kind);
}

TEST(PatchStreamReader, EmptyFileIsAnIncompleteFrameOnEveryRead) {
  PatchStreamReader reader = reader_on(file_holding({}));
  Bytes buffer(16);
  // The second read must fail like the first. If it returned zero, a caller that reads again would
  // take the broken file for a finished one.
  for (int i = 0; i < 2; ++i) {
    auto count = reader.read(buffer);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().text, texts::kIncompleteFrame);
    EXPECT_EQ(count.error().kind, IoErrorKind::unexpected_end);
  }
}

TEST(PatchStreamReader, CutFrameIsIncomplete) {
  const Bytes frame = compressed(random_bytes(5000, 1));
  // Three bytes are less than zstd's four-byte magic number and four are exactly that number. The
  // other cuts fall halfway and just before the last byte.
  for (const std::size_t length : {std::size_t{3}, std::size_t{4}, frame.size() / 2, frame.size() - 1}) {
    SCOPED_TRACE(length);
    expect_failure(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)), texts::kIncompleteFrame,
                   IoErrorKind::unexpected_end);
  }
}

TEST(PatchStreamReader, NonZstdBytesGiveLibzstdsName) {
  expect_failure(bytes_of("This is a plain text file, not a patch.\n"), "Unknown frame descriptor",
                 IoErrorKind::not_a_patch);
}

TEST(PatchStreamReader, TrailingGarbageIsTakenAsAnotherFrame) {
  expect_failure(joined(compressed(bytes_of("content")), bytes_of("garbage after the frame")),
                 "Unknown frame descriptor", IoErrorKind::invalid_data);
}

TEST(PatchStreamReader, ReadFailureIsTheSystemsText) {
  // Linux lets a directory be opened for reading but refuses read(2) on it, which gives a system
  // error without a damaged file.
  FileDescriptor directory(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.is_open());
  PatchStreamReader reader = reader_on(std::move(directory));
  auto result = read_all(reader, 64);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Is a directory (os error 21)");
  EXPECT_EQ(result.error().os_error, EISDIR);
}

TEST(PatchStreamReader, EmptyFrameEndsAtOnceAndStaysEnded) {
  // An empty frame is complete, unlike an empty file, so each read gives zero and no error.
  PatchStreamReader reader = reader_on(file_holding(compressed({})));
  Bytes buffer(16);
  for (int i = 0; i < 3; ++i) {
    auto count = reader.read(buffer);
    ASSERT_TRUE(count) << count.error().text;
    EXPECT_EQ(*count, 0u);
  }
}

// The trailer is the patch's last frame and lies beyond the frames the
// reader is given: a trailer record among them is damage wherever it is,
// so that bytes after a trailer cannot make it pass for absent.
TEST(PatchStreamReader, ATrailerRecordAmongTheFramesIsDamage) {
  const Bytes content = random_bytes(3000, 1);
  const Bytes frame = compressed(content);
  // Its end lies 5 bytes before the end of the reader's first input, so
  // the record after it straddles two refills.
  const Bytes long_frame = support::raw_frame(17, random_bytes(ZSTD_DStreamInSize() - 14, 2));
  const TrailerBytes encoded = encode_trailer(PatchTrailer{1, {}, 2, {}});
  const Bytes record(encoded.begin(), encoded.end());
  const Bytes empty_skippable = {0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0};
  for (const Bytes& patch : {joined(record, frame), joined(joined(frame, record), frame), joined(frame, record),
                             joined(joined(frame, record), empty_skippable),
                             joined(joined(frame, record), compressed({})), joined(long_frame, record)}) {
    SCOPED_TRACE(patch.size());
    expect_failure(patch, texts::kTrailerDamaged, IoErrorKind::trailer_damaged);
    auto in_memory = PatchStreamReader::open(patch);
    ASSERT_TRUE(in_memory);
    auto result = read_all(*in_memory, 4096);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, texts::kTrailerDamaged);
  }
  // A record cut short is a cut patch.
  expect_failure(joined(frame, std::span(record).first(40)), texts::kIncompleteFrame, IoErrorKind::unexpected_end);
}

TEST(PatchStreamReader, TheFramesEndWhereTheyAreSaidTo) {
  const Bytes content = random_bytes(300000, 4);
  const Bytes frame = compressed(content);
  const TrailerBytes encoded = encode_trailer(PatchTrailer{1, {}, 2, {}});
  const Bytes patch = joined(frame, encoded);
  auto from_file = PatchStreamReader::open(file_holding(patch), {.frames_end = frame.size()});
  auto from_memory = PatchStreamReader::open(patch, {.frames_end = frame.size()});
  ASSERT_TRUE(from_file && from_memory);
  for (PatchStreamReader* reader : {&*from_file, &*from_memory}) {
    auto all = read_all(*reader, 4096);
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_EQ(*all, content);
  }
}

// Empty frames deliver nothing, so only the reader's own checkpoint sees a
// cancellation among them.
TEST(PatchStreamReader, FramesThatDeliverNothingStopOnceCancelled) {
  Bytes frames;
  for (int i = 0; i < 1000; ++i) frames = joined(frames, compressed({}));
  TaskControl control;
  control.cancel();
  auto reader = PatchStreamReader::open(file_holding(joined(frames, compressed(bytes_of("x")))), {.control = &control});
  ASSERT_TRUE(reader);
  auto result = read_all(*reader, 16);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::cancelled);
}

// Frames larger than the input buffer and several frames back to back, read
// through destinations of different sizes, give one continuous stream.
class ConcatenatedFrames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ConcatenatedFrames, ReadAsOneStream) {
  // Random bytes hardly compress, so this frame stays near 300,000 bytes and needs several refills
  // of the input.
  const Bytes first = random_bytes(300000, 2);
  const Bytes second = bytes_of("a short middle frame");
  const Bytes third = random_bytes(150000, 3);
  // The third frame is empty. It yields no bytes, and the reader must move on to the next frame
  // without reporting the end.
  PatchStreamReader reader = reader_on(
      file_holding(joined(joined(joined(compressed(first), compressed(second)), compressed({})), compressed(third))));
  auto all = read_all(reader, GetParam());
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(*all, joined(joined(first, second), third));
}

// One byte at a time leaves decoded data pending between calls, while a destination of 1 MiB could
// hold all 450,020 bytes at once.
INSTANTIATE_TEST_SUITE_P(DestinationSizes, ConcatenatedFrames,
                         ::testing::Values(std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20));

TEST(PatchStreamReader, FramesSplittingAControlBlockApplyLikeOneFrame) {
  const Bytes stream = support::worked_example().bytes();
  const Bytes old = bytes_of("abcdefghijklmnop");
  for (const std::size_t split : {std::size_t{10}, std::size_t{26} + 13}) {
    SCOPED_TRACE(split);
    const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
    const Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
    PatchStreamReader reader = reader_on(file_holding(joined(compressed(head), compressed(tail))));
    ByteBuffer output;
    MemorySink output_sink(output);
    const IoStatus applied = apply_patch(old, reader, output_sink);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), bytes_of("XXabcdefghijklmnop"));
  }
}

// A patch arriving in pieces: `pieces` bytes at a time, except that no
// read crosses `split` (so that every split point can be tried).
class ArrivingPieces final : public ByteSource {
 public:
  ArrivingPieces(const Bytes& bytes, std::size_t split, std::size_t pieces) noexcept
      : bytes_(bytes), split_(split), pieces_(pieces) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    const std::size_t limit = position_ < split_ ? split_ : bytes_.size();
    const std::size_t count = std::min({destination.size(), limit - position_, pieces_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, destination.begin());
    position_ += count;
    return count;
  }

 private:
  const Bytes& bytes_;
  std::size_t split_;
  std::size_t pieces_;
  std::size_t position_ = 0;
};

struct Arrived {
  Bytes content;
  TrailerState trailer = TrailerState::absent;
};

IoResult<Arrived> read_arriving(const Bytes& patch, std::size_t split, std::size_t pieces = SIZE_MAX) {
  ArrivingPieces source(patch, split, pieces);
  BD_TRY(reader, PatchStreamReader::open_arriving(source));
  BD_TRY(content, read_all(*reader, 4096));
  return Arrived{std::move(*content), reader->trailer().state};
}

// Wherever the pieces of an arriving patch are split, and however small
// they are, the reader delivers what the whole patch holds and finds its
// trailer (or its damage, or its cut) as a patch file's reader would.
TEST(PatchStreamReader, AnArrivingPatchReadsAlikeAtEverySplit) {
  const Bytes content = random_bytes(700, 5);
  const Bytes frame = compressed(content);
  const TrailerBytes encoded = encode_trailer(PatchTrailer{1, {}, 2, {}});
  const Bytes record(encoded.begin(), encoded.end());
  Bytes damaged = record;
  damaged[30] ^= 1;
  // A plain patch whose last bytes are a damaged record inside its frame.
  const Bytes inner_content = joined(random_bytes(100, 6), damaged);
  const Bytes inner = support::raw_frame(17, inner_content);
  ASSERT_EQ(decode_trailer(std::span(inner).last(kTrailerSize)).state, TrailerState::damaged);
  const Bytes sound_inner_content = joined(random_bytes(100, 7), record);
  const Bytes sound_inner = support::raw_frame(17, sound_inner_content);
  const Bytes cut(frame.begin(), frame.end() - 1);
  struct Case {
    const char* name;
    Bytes patch;
    Bytes content;
    TrailerState trailer;
    std::string_view failure;  // empty: none
  };
  const std::vector<Case> cases = {
      {"plain", joined(frame, compressed(content)), joined(content, content), TrailerState::absent, {}},
      {"shorter than a trailer", compressed({}), {}, TrailerState::absent, {}},
      {"with a trailer", joined(frame, record), content, TrailerState::valid, {}},
      {"damaged record in the last frame", inner, inner_content, TrailerState::absent, {}},
      {"sound record in the last frame", sound_inner, sound_inner_content, TrailerState::absent, {}},
      {"damaged trailer", joined(frame, damaged), {}, TrailerState::absent, texts::kTrailerDamaged},
      {"trailer among the frames",
       joined(joined(frame, record), frame),
       {},
       TrailerState::absent,
       texts::kTrailerDamaged},
      {"cut", cut, {}, TrailerState::absent, texts::kIncompleteFrame},
      // The frames do not lead to the record: it is the cut frame's next bytes.
      {"a record after a cut frame", joined(cut, record), {}, TrailerState::absent, "Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split <= c.patch.size(); ++split) {
      for (const std::size_t pieces : {SIZE_MAX, std::size_t{1}}) {
        if (pieces == 1 && split > 0) continue;
        SCOPED_TRACE(split);
        auto arrived = read_arriving(c.patch, split, pieces);
        if (!c.failure.empty()) {
          ASSERT_FALSE(arrived);
          ASSERT_EQ(arrived.error().text, c.failure);
          continue;
        }
        ASSERT_TRUE(arrived) << arrived.error().text;
        ASSERT_EQ(arrived->content, c.content);
        ASSERT_EQ(arrived->trailer, c.trailer);
      }
    }
  }
}

}  // namespace
}  // namespace bindelta
