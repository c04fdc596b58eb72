#include "operations/patch_operation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/content_hash.h"
#include "format/trailer.h"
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

}  // namespace
}  // namespace bindelta
