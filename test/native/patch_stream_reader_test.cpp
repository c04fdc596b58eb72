#include "patch/patch_stream_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory_sink.h"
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

FileDescriptor file_holding(const Bytes& content) {
  auto file = support::memory_file(content);
  EXPECT_TRUE(file) << file.error().text;
  return file ? std::move(*file) : FileDescriptor();
}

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
  for (int i = 0; i < 2; ++i) {
    auto count = reader.read(buffer);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().text, texts::kIncompleteFrame);
    EXPECT_EQ(count.error().kind, IoErrorKind::unexpected_end);
  }
}

TEST(PatchStreamReader, CutFrameIsIncomplete) {
  const Bytes frame = compressed(random_bytes(5000, 1));
  for (const std::size_t length : {std::size_t{3}, std::size_t{4}, frame.size() / 2, frame.size() - 1}) {
    SCOPED_TRACE(length);
    expect_failure(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)), texts::kIncompleteFrame,
                   IoErrorKind::unexpected_end);
  }
}

TEST(PatchStreamReader, NonZstdBytesGiveLibzstdsName) {
  expect_failure(bytes_of("This is a plain text file, not a patch.\n"), "Unknown frame descriptor", IoErrorKind::other);
}

TEST(PatchStreamReader, TrailingGarbageIsTakenAsAnotherFrame) {
  expect_failure(joined(compressed(bytes_of("content")), bytes_of("garbage after the frame")),
                 "Unknown frame descriptor", IoErrorKind::other);
}

TEST(PatchStreamReader, ReadFailureIsTheSystemsText) {
  FileDescriptor directory(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.is_open());
  PatchStreamReader reader = reader_on(std::move(directory));
  auto result = read_all(reader, 64);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Is a directory (os error 21)");
  EXPECT_EQ(result.error().os_error, EISDIR);
}

TEST(PatchStreamReader, EmptyFrameEndsAtOnceAndStaysEnded) {
  PatchStreamReader reader = reader_on(file_holding(compressed({})));
  Bytes buffer(16);
  for (int i = 0; i < 3; ++i) {
    auto count = reader.read(buffer);
    ASSERT_TRUE(count) << count.error().text;
    EXPECT_EQ(*count, 0u);
  }
}

// Frames larger than the input buffer and several frames back to back, read
// through destinations of different sizes, give one continuous stream.
class ConcatenatedFrames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ConcatenatedFrames, ReadAsOneStream) {
  const Bytes first = random_bytes(300000, 2);
  const Bytes second = bytes_of("a short middle frame");
  const Bytes third = random_bytes(150000, 3);
  PatchStreamReader reader = reader_on(
      file_holding(joined(joined(joined(compressed(first), compressed(second)), compressed({})), compressed(third))));
  auto all = read_all(reader, GetParam());
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(*all, joined(joined(first, second), third));
}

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

}  // namespace
}  // namespace bindelta
