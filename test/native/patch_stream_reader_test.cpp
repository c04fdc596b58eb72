#include "patch/patch_stream_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "diff/patch_writer.h"
#include "format/control_block.h"
#include "patch/apply_patch.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes compressed(const Bytes& content) {
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size =
      ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), CompressionSettings::kDefaultLevel);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// An unlinked temporary file holding `content`, positioned at its start.
FileDescriptor file_holding(const Bytes& content) {
  char name[] = "/tmp/bindelta-reader-XXXXXX";
  FileDescriptor file(mkstemp(name));
  EXPECT_TRUE(file.is_open());
  unlink(name);
  EXPECT_EQ(write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  lseek(file.get(), 0, SEEK_SET);
  return file;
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
  Bytes stream;
  for (const ControlEntry& entry : {ControlEntry{0, 2, 0}, ControlEntry{16, 0, -16}}) {
    const ControlBlock block = encode_control(entry);
    stream.insert(stream.end(), block.begin(), block.end());
    if (entry.copy_length > 0) stream.insert(stream.end(), {'X', 'X'});
    stream.insert(stream.end(), entry.add_length, 0);
  }
  const Bytes old = bytes_of("abcdefghijklmnop");
  for (const std::size_t split : {std::size_t{10}, std::size_t{26} + 13}) {
    SCOPED_TRACE(split);
    const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
    const Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
    PatchStreamReader reader = reader_on(file_holding(joined(compressed(head), compressed(tail))));
    ByteBuffer output;
    const IoStatus applied = apply_patch(old, reader, output);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), bytes_of("XXabcdefghijklmnop"));
  }
}

}  // namespace
}  // namespace bindelta
