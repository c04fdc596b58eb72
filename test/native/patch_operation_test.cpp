#include "operations/patch_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/input_file.h"
#include "format/content_hash.h"
#include "format/trailer.h"
#include "operations/texts.h"
#include "operations/verify_operation.h"
#include "support/bytes.h"
#include "support/control_stream.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A trailer is sealed, not signed: the new size it names is a claim until
// the bytes arrive. A patch naming a terabyte reserves no terabyte before
// it is decoded; it fails as the new file it does not make.
TEST(PatchOperation, ATrailersNewSizeIsNotReservedWhole) {
  support::TempDir dir;
  const Bytes old = bytes_of("the old file");
  const Bytes stream = support::ControlStream().entry(0, 10, 0).data("ten bytes!").bytes();
  const PatchTrailer trailer{old.size(), hash_of(old), std::uint64_t{1} << 40, {}};
  const std::string old_path = dir.write("old", as_text(old));
  const std::string patch_path =
      dir.write("patch", as_text(support::joined(support::zstd_frame(stream), encode_trailer(trailer))));
  auto patched = patch_files(old_path, dir.path("new"), patch_path);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().reason,
            "New file does not match the patch: expected 1099511627776 bytes with hash "
            "00000000000000000000000000000000");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old", "patch"}));
}

// A plain patch keeps incompressible new bytes as they are, in a raw
// block: when the new file ends with a patch that has a trailer, so does
// the plain patch's last frame. Those bytes are content, not its trailer.
TEST(PatchOperation, ATrailerRecordInsideTheLastFrameIsContent) {
  support::TempDir dir;
  const Bytes old = bytes_of("the old file");
  const Bytes other = bytes_of("another old file");
  const TrailerBytes record = encode_trailer({other.size(), hash_of(other), 0, hash_of(Bytes{})});
  const Bytes next = support::joined(bytes_of("a patch: "), record);
  const Bytes patch = support::raw_frame(10, support::ControlStream().entry(0, next.size(), 0).data(next).bytes());
  ASSERT_TRUE(std::equal(record.begin(), record.end(), patch.end() - kTrailerSize));

  auto in_memory = patch_bytes(old, patch, UINT64_MAX);
  ASSERT_TRUE(in_memory) << in_memory.error().reason;
  EXPECT_EQ(Bytes(in_memory->bytes().begin(), in_memory->bytes().end()), next);
  const std::string old_path = dir.write("old", as_text(old));
  const std::string patch_path = dir.write("patch", as_text(patch));
  auto in_files = patch_files(old_path, dir.path("new"), patch_path);
  ASSERT_TRUE(in_files) << in_files.error().reason;
  EXPECT_EQ(support::file_prefix(dir.path("new").c_str(), 1000), next);
}

// An old file larger than what is read whole (17 MiB), read in place, and
// the control stream of one entry that adds 1 to each of its bytes.
struct LargeOldFile {
  explicit LargeOldFile(const support::TempDir& dir) : old((std::size_t{17} << 20) + 5) {
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 131 >> 7);
    next = old;
    for (std::uint8_t& byte : next) ++byte;
    stream = support::ControlStream().entry(old.size(), 0, 0).data(Bytes(old.size(), 1)).bytes();
    path = dir.write("old", as_text(old));
  }
  [[nodiscard]] std::string write_patch(const support::TempDir& dir, const PatchTrailer& trailer) const {
    return dir.write("patch", as_text(support::joined(support::zstd_frame(stream), encode_trailer(trailer))));
  }
  Bytes old;
  Bytes next;
  Bytes stream;
  std::string path;
};

// The old file read in place is still checked against the trailer: a
// wrong one fails and leaves nothing behind, the right one rebuilds the
// new file from where the patch points.
TEST(PatchOperation, AnOldFileReadInPlaceIsCheckedAgainstTheTrailerAndRebuildsTheNewFile) {
  support::TempDir dir;
  const LargeOldFile large(dir);
  const std::string patch_path =
      large.write_patch(dir, {large.old.size(), hash_of(large.next), large.next.size(), hash_of(large.next)});
  auto refused = patch_files(large.path, dir.path("new"), patch_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::old_file_mismatch);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old", "patch"}));

  ASSERT_EQ(large.write_patch(dir, {large.old.size(), hash_of(large.old), large.next.size(), hash_of(large.next)}),
            patch_path);
  ASSERT_TRUE(patch_files(large.path, dir.path("new"), patch_path));
  auto rebuilt = read_input_file(dir.path("new"));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(std::ranges::equal(rebuilt->bytes(), large.next));
}

// An old file read in place is read again and again: one cut after its
// last read, while the call still waits for the end of the new file it
// compares (a FIFO the test writes), fails the call as changed rather than
// reporting a match.
TEST(VerifyOperation, AnOldFileCutAfterItWasReadInPlaceFailsTheCallAsChanged) {
  support::TempDir dir;
  const LargeOldFile large(dir);
  const std::string patch_path =
      large.write_patch(dir, {large.old.size(), hash_of(large.old), large.next.size(), hash_of(large.next)});
  const std::string fifo = dir.path("new");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const Bytes& next = large.next;
    std::size_t written = 0;
    for (ssize_t count;
         written < next.size() && (count = ::write(fd, next.data() + written, next.size() - written)) > 0;) {
      written += static_cast<std::size_t>(count);
    }
    // The call has taken all but what the pipe holds: it read the old file
    // for the last time before it compared the bytes.
    EXPECT_EQ(::truncate(large.path.c_str(), 100), 0);
    ::close(fd);
  });
  auto verified = verify_patch(large.path, fifo, patch_path);
  writer.join();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind, IoErrorKind::input_changed);
  EXPECT_EQ(verified.error().reason, std::string(texts::kOldFileChanged) + large.path);
}

}  // namespace
}  // namespace bindelta
