/*
 * Feeds bytes through a PatchWriter and has zstd itself decode what comes out, so a frame counts
 * as right only if it gives the input back. The calls keep one order: create, then write_all as
 * often as needed, then one finish. Bytes the writer still holds reach the sink in finish, so the
 * tests look at the output only after it. The fixture's sink either gathers the output or fails on
 * demand, which shows whether an error comes back from write_all or from finish. Other sinks must
 * receive the same frame byte for byte.
 */
#include "diff/patch_writer.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_sink.h"
#include "files/file_access.h"
#include "files/output_writer.h"
#include "format/control_block.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects what the writer passes on, or fails with ENOSPC once
// `fail_after_calls` calls have succeeded.
class CaptureSink final : public ByteSink {
 public:
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    // Checked before the append, so a failing call leaves `written` untouched. The count stays at
    // 0, so later calls fail too.
    if (fail_after_calls == 0) return std::unexpected(system_error(ENOSPC, "write"));
    // A negative count is left alone and so never reaches 0. With 2, two calls succeed and the
    // third fails.
    if (fail_after_calls > 0) --fail_after_calls;
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes written;
  int fail_after_calls = -1;  // -1: never fail
};

class PatchWriterTest : public ::testing::Test {
 protected:
  // The output lands in the shared sink_, so a test that makes several writers this way must clear
  // g_written in between, or the next frame follows the last one.
  PatchWriter make_writer(const CompressionSettings& settings = {}) {
    auto writer = PatchWriter::create(sink_, settings);
    EXPECT_TRUE(writer.has_value());
    return std::move(*writer);
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  static void finish(PatchWriter& writer) {
    auto finished = writer.finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().text;
  }

  CaptureSink sink_;
  // Bound to sink_.written, so it must be declared after sink_.
  Bytes& g_written = sink_.written;
};

// The only frame in `frame`, decompressed.
Bytes decompress_single_frame(const Bytes& frame, std::size_t expected_size) {
  // ZSTD_decompress accepts several frames in a row, so this comparison is what rules out a second
  // frame or stray bytes after the first.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  // The spare byte lets a frame that holds one byte too many decode and fail the caller's
  // comparison. It also gives an expected size of 0 a real buffer.
  Bytes content(expected_size + 1);
  const std::size_t size = ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  if (ZSTD_isError(size)) return {};
  content.resize(size);
  return content;
}

// The fixed seed makes equal sizes give equal bytes, which comparing whole frames relies on.
Bytes mixed_content(std::size_t size) {
  // Incompressible stretches overflow the staging buffer; repeated ones
  // compress to almost nothing.
  std::mt19937 generator(7);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Blocks of 50000 alternate: bytes 0 to 49999 are random, 50000 to 99999 cycle through 0 to 6,
    // and 100000 starts a random block again.
    bytes[i] = (i / 50000) % 2 == 0 ? static_cast<std::uint8_t>(generator()) : static_cast<std::uint8_t>(i % 7);
  }
  return bytes;
}

// Pieces of many sizes, empty ones and ones larger than the staging buffer.
IoStatus write_in_pieces(PatchWriter& writer, const Bytes& content) {
  const std::size_t sizes[] = {0,     24, 1, 0, 4095, PatchWriter::kStagingCapacity, PatchWriter::kStagingCapacity + 1,
                               100000};
  std::size_t at = 0;
  // Ends on `at`, not on `i`: an empty piece moves only the index, and the list of sizes starts
  // over when it runs out.
  for (std::size_t i = 0; at < content.size(); ++i) {
    const std::size_t size = std::min(sizes[i % std::size(sizes)], content.size() - at);
    BD_RETURN_IF_ERROR(writer.write_all({content.data() + at, size}));
    at += size;
  }
  // A failed piece returns before this, so success means that each piece and the end of the frame
  // were accepted.
  return writer.finish();
}

TEST_F(PatchWriterTest, FrameHoldsExactlyTheBytesWrittenAcrossStagingRefills) {
  const Bytes content = mixed_content(300000);
  PatchWriter writer = make_writer();
  ASSERT_TRUE(write_in_pieces(writer, content));
  ASSERT_GE(g_written.size(), 4U);
  // The zstd magic number 0xFD2FB528 in little-endian order.
  EXPECT_EQ(Bytes(g_written.begin(), g_written.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  EXPECT_EQ(decompress_single_frame(g_written, content.size()), content);
}

// A sink that lends room gets the frame written into it in place, the same
// frame as a sink that only takes copies; a memory sink whose limit cuts its
// room short lends until the room is too small, then takes copies up to the
// limit and refuses the byte beyond it.
TEST_F(PatchWriterTest, SinksThatLendRoomGetTheSameFrame) {
  const Bytes content = mixed_content(300000);
  PatchWriter copied = make_writer();
  ASSERT_TRUE(write_in_pieces(copied, content));
  const Bytes expected = g_written;

  const auto frame_into = [&](ByteSink& sink) {
    auto writer = PatchWriter::create(sink);
    EXPECT_TRUE(writer);
    return writer ? write_in_pieces(*writer, content) : IoStatus(std::unexpected(writer.error()));
  };
  // The second limit is the exact boundary: the frame fits with no byte to spare. The sink below
  // gets one byte less.
  for (const std::uint64_t limit : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{expected.size()}}) {
    ByteBuffer buffer;
    MemorySink memory(buffer, limit);
    ASSERT_TRUE(frame_into(memory));
    EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), expected) << limit;
  }
  ByteBuffer short_buffer;
  MemorySink short_memory(short_buffer, expected.size() - 1);
  EXPECT_EQ(frame_into(short_memory).error().text,
            "The result does not fit in a Buffer: it is larger than " + std::to_string(expected.size() - 1) + " bytes");

  auto file = support::memory_file({});
  ASSERT_TRUE(file);
  // Taken before the descriptor moves into the OutputWriter, so that the test can still read the
  // file afterwards.
  auto same_file = duplicate_descriptor(*file);
  ASSERT_TRUE(same_file);
  auto output = OutputWriter::open(std::move(*file));
  ASSERT_TRUE(output);
  ASSERT_TRUE(frame_into(*output));
  ASSERT_TRUE(output->flush());
  // Duplicated descriptors share one file offset, which the writing left at the end; reading has
  // to start again from 0.
  ASSERT_EQ(::lseek(same_file->get(), 0, SEEK_SET), 0);
  auto written = read_whole_file(*same_file);
  ASSERT_TRUE(written);
  EXPECT_EQ(Bytes(written->bytes().begin(), written->bytes().end()), expected);
}

// Decoded as a reader with libzstd's default limits decodes it: streaming,
// window log at most 27.
Bytes decompress_with_default_limits(const Bytes& frame) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  Bytes content;
  Bytes chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed, so a nonzero start
  // lets the loop run at all.
  std::size_t remaining = 1;
  while (remaining != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    remaining = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(remaining)) {
      ADD_FAILURE() << ZSTD_getErrorName(remaining);
      return {};
    }
    // With no input left and nothing produced, another call could make no progress and the loop
    // would not end. Output without input is fine, since the decoder may still be flushing.
    if (output.pos == 0 && input.pos == input.size && remaining != 0) {
      ADD_FAILURE() << "the frame ends early";
      return {};
    }
    content.insert(content.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(output.pos));
  }
  return content;
}

// Every level, on the calling thread and with workers, writes one
// checksummed frame that a default reader accepts.
TEST_F(PatchWriterTest, EveryLevelStaysWithinTheDefaultWindowLimit) {
  const Bytes content = mixed_content(1 << 21);
  const unsigned workers = 4;
  for (const int level : {1, 3, 9, 19, 20, 22}) {
    // Level 22 takes about a gigabyte a context: once is enough.
    for (const unsigned worker_count : {0U, level == 22 ? 0U : workers}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", workers " << worker_count);
      g_written.clear();
      PatchWriter writer = make_writer({.level = level, .checksum = true, .workers = worker_count});
      ASSERT_TRUE(writer.write_all(content).has_value());
      finish(writer);
      ZSTD_frameHeader header{};
      // 0 means the header was read; a positive result asks for more input or is an error code.
      ASSERT_EQ(ZSTD_getFrameHeader(&header, g_written.data(), g_written.size()), 0U);
      EXPECT_LE(header.windowSize, std::uint64_t{1} << CompressionSettings::kMaxWindowLog);
      EXPECT_TRUE(header.checksumFlag);
      // Decoding also verifies the checksum that the header announces.
      EXPECT_EQ(decompress_with_default_limits(g_written), content);
    }
  }
}

TEST(CompressionWorkers, AsManyAsTheLeaseAtTheSlowLevelsOfLargeStreams) {
  // 1 GiB, so that in the cases using it only the lease or the level decides.
  constexpr std::uint64_t kLarge = std::uint64_t{1} << 30;
  constexpr int kSlow = CompressionSettings::kMinLevelForWorkers;
  EXPECT_EQ(compression_workers(3, kSlow, kLarge), 3U);
  EXPECT_EQ(compression_workers(8, 22, kLarge), 8U);
  // One level below the threshold, and in the next case one byte below the size threshold, the
  // answer drops to 0, which means compressing on the calling thread. A lease of 1 gives 0 as
  // well.
  EXPECT_EQ(compression_workers(8, kSlow - 1, kLarge), 0U);
  EXPECT_EQ(compression_workers(8, kSlow, CompressionSettings::kMinBytesForWorkers - 1), 0U);
  EXPECT_EQ(compression_workers(1, kSlow, kLarge), 0U);
}

TEST_F(PatchWriterTest, NothingWrittenStillGivesOneCompleteFrame) {
  PatchWriter writer = make_writer();
  finish(writer);
  // The helper also returns empty bytes for a frame it cannot decode, but it records a failure of
  // its own then.
  EXPECT_EQ(decompress_single_frame(g_written, 0), Bytes{});
}

TEST_F(PatchWriterTest, RefusesBytesAfterFinish) {
  PatchWriter writer = make_writer();
  ASSERT_TRUE(writer.write_all(Bytes{1, 2, 3}).has_value());
  finish(writer);
  const IoStatus late = writer.write_all(Bytes{4});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, texts::kEncoderFinished);
  EXPECT_EQ(late.error().kind, IoErrorKind::other);
}

TEST_F(PatchWriterTest, SinkFailureReachesTheCaller) {
  // Incompressible bytes fill the staging buffer, whose sending fails.
  sink_.fail_after_calls = 0;
  PatchWriter writer = make_writer();
  const Bytes content = mixed_content(50000 * 3);
  IoStatus result;
  // Which call fails depends on when the staging buffer fills, so the loop stops at the first
  // error instead of expecting it at a fixed piece.
  for (std::size_t at = 0; at < content.size() && result.has_value(); at += 1000) {
    result = writer.write_all({content.data() + at, std::min<std::size_t>(1000, content.size() - at)});
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoErrorKind::system);
  // The sink made its error with "write" as a second argument; the text must equal the one made
  // without it.
  EXPECT_EQ(result.error().text, system_error(ENOSPC).text);
  EXPECT_TRUE(g_written.empty());
}

TEST_F(PatchWriterTest, FailureWhileSendingTheFinishedFrameIsReported) {
  sink_.fail_after_calls = 0;
  PatchWriter writer = make_writer();
  // A thousand equal bytes compress to very little and stay with the writer, so this call succeeds
  // although the sink would refuse them. The first send happens in finish.
  ASSERT_TRUE(writer.write_all(Bytes(1000, 0x41)).has_value());
  const IoStatus finished = writer.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().text, system_error(ENOSPC).text);
}

}  // namespace
}  // namespace bindelta
