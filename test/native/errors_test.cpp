/*
 * Checks how failures become the text and fields that a caller gets. An errno goes through
 * system_error into an IoError, and generic_failure turns that, or a text with a path, into a
 * CallError. The last test fixes which numbers map_status passes through.
 */
#include "base/errors.h"
#include "addon/status.h"
#include "operations/call_error.h"
#include "operations/texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace bindelta {
namespace {

struct SystemErrorCase {
  int error_number;
  const char* text;
};

class SystemErrorTest : public ::testing::TestWithParam<SystemErrorCase> {};

TEST_P(SystemErrorTest, DescribesTheErrnoThenItsNumber) {
  const SystemErrorCase& c = GetParam();
  const IoError error = system_error(c.error_number);
  EXPECT_EQ(error.kind, IoErrorKind::system);
  EXPECT_EQ(error.os_error, c.error_number);
  EXPECT_EQ(error.text, c.text);
}

// 9999 is no errno that Linux defines, so it covers the fallback text, where the number appears
// twice.
INSTANTIATE_TEST_SUITE_P(Texts, SystemErrorTest,
                         ::testing::Values(SystemErrorCase{ENOENT, "No such file or directory (os error 2)"},
                                           SystemErrorCase{EACCES, "Permission denied (os error 13)"},
                                           SystemErrorCase{ENOSPC, "No space left on device (os error 28)"},
                                           SystemErrorCase{EXDEV, "Invalid cross-device link (os error 18)"},
                                           SystemErrorCase{9999, "Unknown error 9999 (os error 9999)"}));

TEST(GenericFailure, CarriesTheIoTextOrThePrefixedPath) {
  const CallError from_io = generic_failure(system_error(ENOENT));
  EXPECT_EQ(from_io.reason, "No such file or directory (os error 2)");

  // The path is used exactly as received, a zero byte included.
  const std::string path("dir/a\0b", 7);
  const CallError prefixed = generic_failure(texts::kFileNotFound, path);
  // The prefix has 16 bytes and the path 7, hence 23. Without the explicit lengths both literals
  // would end at the zero byte, and the "b" after it would go unchecked.
  EXPECT_EQ(prefixed.reason, std::string("File not found: dir/a\0b", 23));
}

TEST(GenericFailure, KeepsTheSystemCallDetailsAndTheCancellation) {
  const CallError opened = generic_failure(system_error(EACCES, "open", "dir/file"));
  EXPECT_EQ(opened.reason, "Permission denied (os error 13)");
  EXPECT_EQ(opened.os_error, EACCES);
  EXPECT_EQ(opened.syscall, "open");
  EXPECT_EQ(opened.path, "dir/file");
  EXPECT_FALSE(opened.cancelled());

  // The reason comes from the text and the path, while the system call is still taken from the
  // IoError.
  const CallError not_found = generic_failure(texts::kOldFileNotFound, "old", system_error(ENOENT, "stat", "old"));
  EXPECT_EQ(not_found.reason, "Old file not found: old");
  EXPECT_EQ(not_found.syscall, "stat");

  // A temporary file's failure names the output it was for.
  const IoError moved = reported_against(system_error(ENOENT, "open", "d/.bsdiff_out.0123"), "d/out");
  EXPECT_EQ(moved.path, "d/out");
  EXPECT_TRUE(reported_against(invalid_data_error(), "d/out").path.empty());

  EXPECT_TRUE(generic_failure(cancelled_error()).cancelled());
}

TEST(MapStatus, KeepsNodeApiStatusesAndFoldsTheRestIntoUnknown) {
  EXPECT_EQ(map_status(1), 1);
  EXPECT_EQ(map_status(9), 9);
  // 22 is kept and 23 is folded, so the limit lies between them; -1 and the largest 32-bit int try
  // the far ends.
  EXPECT_EQ(map_status(22), 22);
  EXPECT_EQ(map_status(23), status::kUnknown);
  EXPECT_EQ(map_status(-1), status::kUnknown);
  EXPECT_EQ(map_status(0x7fffffff), status::kUnknown);
}

}  // namespace
}  // namespace bindelta
