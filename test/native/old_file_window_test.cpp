// The old file read in place: views up to its very end and no further,
// blocks read again once let go, and a file that holds fewer bytes than it
// had is a change, never bytes made up.
#include "files/old_file_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/bytes.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace bindelta {
namespace {

using support::Bytes;

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

Bytes viewed(const IoResult<std::span<const std::uint8_t>>& view) { return Bytes(view->begin(), view->end()); }

TEST(OldFileWindow, ViewsReachTheLastByteAndEndAtTheirBlock) {
  const Bytes old = counting(100);
  auto file = support::memory_file(old);
  ASSERT_TRUE(file);
  auto window = OldFileWindow::open(*file, old.size(), {16, 2});
  ASSERT_TRUE(window);
  EXPECT_EQ(viewed(window->view(99, 1)), Bytes{old[99]});
  EXPECT_EQ(viewed(window->view(96, 4)), Bytes(old.begin() + 96, old.end()));
  EXPECT_EQ(viewed(window->view(10, 50)), Bytes(old.begin() + 10, old.begin() + 16));
  // Blocks 0 and 2 share a slot: block 0 is read again.
  EXPECT_EQ(viewed(window->view(33, 2)), Bytes(old.begin() + 33, old.begin() + 35));
  EXPECT_EQ(viewed(window->view(0, 3)), Bytes(old.begin(), old.begin() + 3));
}

TEST(OldFileWindow, RangesOutsideTheFileFailWithoutOverflowing) {
  const Bytes old = counting(100);
  auto file = support::memory_file(old);
  ASSERT_TRUE(file);
  auto window = OldFileWindow::open(*file, old.size(), {16, 2});
  ASSERT_TRUE(window);
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMaxSize = std::numeric_limits<std::size_t>::max();
  for (const auto& [offset, most] : {std::pair<std::uint64_t, std::size_t>{100, 1},
                                     {99, 2},
                                     {0, 101},
                                     {50, 0},
                                     {kMax64, 1},
                                     {1, kMaxSize},
                                     {kMax64, kMaxSize}}) {
    auto view = window->view(offset, most);
    ASSERT_FALSE(view) << offset << " " << most;
    EXPECT_EQ(view.error().kind, IoErrorKind::unexpected_end);
  }
}

TEST(OldFileWindow, AFileThatEndsBeforeItsSizeHasChanged) {
  support::TempDir dir;
  const Bytes old = counting(100);
  const std::string path = dir.write("old", {reinterpret_cast<const char*>(old.data()), old.size()});
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  auto window = OldFileWindow::open(file, old.size(), {16, 8});
  ASSERT_TRUE(window);
  EXPECT_EQ(viewed(window->view(40, 4)), Bytes(old.begin() + 40, old.begin() + 44));
  ASSERT_EQ(::ftruncate(file.get(), 50), 0);
  // The block at 48 is cut short, those from 64 on are gone; the block at
  // 32 still lies whole in what is left.
  for (const std::uint64_t offset : {48, 70, 99}) {
    auto view = window->view(offset, 1);
    ASSERT_FALSE(view) << offset;
    EXPECT_EQ(view.error().kind, IoErrorKind::input_changed);
  }
  EXPECT_EQ(viewed(window->view(41, 1)), Bytes{old[41]});
}

TEST(OldFileWindow, AFailedReadIsTheSystemsFailure) {
  support::TempDir dir;
  const std::string path = dir.write("old", std::string(10, 'x'));
  FileDescriptor write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only.is_open());
  auto window = OldFileWindow::open(write_only, 10);
  ASSERT_TRUE(window);
  auto view = window->view(0, 1);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, IoErrorKind::system);
  EXPECT_EQ(view.error().os_error, EBADF);
  EXPECT_EQ(view.error().syscall, "pread");
}

}  // namespace
}  // namespace bindelta
