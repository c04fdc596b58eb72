/*
 * Runs the file operations against a real temporary directory. An output's life is the main path:
 * temporary_path_for gives a prefix beside the output, create_output_file opens a new file from
 * it, and publish_output puts that file in the output's place, while dropping the owner before
 * that removes it. The scripted random numbers and the switch for unnamed files are shared by the
 * whole process, so the fixture resets both around each test. The last test does without the
 * fixture because it needs the switch on.
 */
#include "files/file_access.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/stale_temporaries.h"
#include "support/temp_dir.h"

// The unique part of temporary names comes from getrandom(2). This
// definition takes its place in the test binary so that a test can say which
// names come next; without a script it asks the kernel as usual.
namespace {
// Used from the front, each value once.
std::deque<std::uint64_t> scripted_random;
}

// The C linkage and the signature match the library's function, so calls from code linked into
// this binary resolve here.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  // Requests of another length are not for a temporary name and must not use up the script.
  if (scripted_random.empty() || length != sizeof(std::uint64_t)) {
    // Goes to the kernel by number, since calling getrandom by name would end up here again.
    return syscall(SYS_getrandom, buffer, length, flags);
  }
  std::memcpy(buffer, &scripted_random.front(), sizeof(std::uint64_t));
  scripted_random.pop_front();
  return static_cast<ssize_t>(length);
}

namespace bindelta {
namespace {

namespace fs = std::filesystem;

class FileAccessTest : public ::testing::Test {
 protected:
  // The named temporary files, as on a file system without unnamed ones;
  // UnnamedTemporaryFileTest below tests those.
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // directory path.
    ASSERT_FALSE(temp_.path().empty());
    scripted_random.clear();
    allow_unnamed_temporary_files(false);
  }
  void TearDown() override {
    scripted_random.clear();
    // Must go back to true, or a test without this fixture that runs later in the process would
    // get named files.
    allow_unnamed_temporary_files(true);
  }

  std::string path(const std::string& name) const { return temp_.path(name); }
  std::string write(const std::string& name, const std::string& bytes) const { return temp_.write(name, bytes); }
  std::vector<std::string> entries() const { return temp_.entries(); }

  support::TempDir temp_;
  // Initialised from temp_, which must therefore stay declared before it.
  fs::path dir_ = temp_.path();
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so compare the
// result with text that is not empty.
std::string read_back(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The term i / 251 keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 1792 +
// 1, which leaves 1. A block put in the wrong place therefore shows up in the comparison.
std::string pattern_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST_F(FileAccessTest, PathWithZeroByteFailsEveryOperationBeforeAnySystemCall) {
  // Cut at its zero byte, this path names the file "a", which exists. An operation that passed it
  // on as a C string would succeed on the wrong file.
  const std::string bad = write("a", "x") + std::string("\0b", 2);
  const auto expect_nul = [](const IoError& error) {
    EXPECT_EQ(error.kind, IoErrorKind::invalid_input);
    EXPECT_EQ(error.text, "file name contained an unexpected NUL byte");
  };
  expect_nul(file_status(bad).error());
  expect_nul(open_for_reading(bad).error());
  expect_nul(create_output_file(bad).error());
  EXPECT_FALSE(is_regular_file(bad));

  auto output = create_output_file(path(".bsdiff_out"));
  ASSERT_TRUE(output);
  // The output is a good one, so the path alone can make publishing fail.
  expect_nul(publish_output(output->temporary, output->descriptor, bad).error());
}

TEST_F(FileAccessTest, StatusFollowsLinksAndFailsForAnythingItCannotExamine) {
  const std::string file = write("file", "12345");
  fs::create_symlink(file, path("link"));
  fs::create_symlink(path("nowhere"), path("dangling"));

  EXPECT_EQ(file_status(file)->size, 5u);
  EXPECT_EQ(file_status(path("link"))->size, 5u);
  EXPECT_TRUE(is_regular_file(path("link")));

  EXPECT_EQ(file_status(path("dangling")).error().text, "No such file or directory (os error 2)");
  EXPECT_FALSE(is_regular_file(path("dangling")));
  // A file used as a directory gives ENOTDIR and not ENOENT, and the difference must reach the
  // caller.
  EXPECT_EQ(file_status(file + "/below").error().text, "Not a directory (os error 20)");

  EXPECT_TRUE(file_status(dir_.string()));
  EXPECT_FALSE(is_regular_file(dir_.string()));
  EXPECT_EQ(open_for_reading(path("nowhere")).error().text, "No such file or directory (os error 2)");
}

TEST_F(FileAccessTest, ReadsWholeFilesFromTheCurrentPosition) {
  auto empty = open_for_reading(write("empty", ""));
  ASSERT_TRUE(empty);
  auto nothing = read_whole_file(*empty);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->size(), 0u);

  const std::string bytes = pattern_bytes(300'000);
  auto full = open_for_reading(write("full", bytes));
  ASSERT_TRUE(full);
  // The file has 1000 bytes more than are left to read, so the result must be as long as what was
  // read and not as the file.
  ASSERT_EQ(::lseek(full->get(), 1000, SEEK_SET), 1000);
  auto rest = read_whole_file(*full);
  ASSERT_TRUE(rest);
  EXPECT_EQ(as_text(rest->bytes()), bytes.substr(1000));
}

TEST_F(FileAccessTest, ReadsPastAnEstimateOfZero) {
  // A virtual file reports size 0 yet has bytes; the buffer grows for them.
  auto descriptor = open_for_reading("/proc/self/maps");
  ASSERT_TRUE(descriptor);
  auto bytes = read_whole_file(*descriptor);
  ASSERT_TRUE(bytes);
  EXPECT_GT(bytes->size(), 100u);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  FileDescriptor read_end(pipe_ends[0]);
  // Must stay below the capacity of a pipe, 65,536 bytes by default on Linux. Nothing reads until
  // the write returns, so a larger amount would block the test for good.
  const std::string sent = pattern_bytes(50'000);
  ASSERT_EQ(::write(pipe_ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(pipe_ends[1]);
  // The write end has to be closed by now; while it is open, the read would wait for more bytes
  // and not see the end.
  auto received = read_whole_file(read_end);
  ASSERT_TRUE(received);
  EXPECT_EQ(as_text(received->bytes()), sent);
}

TEST_F(FileAccessTest, ReadOfAFileLargerThanMemoryIsOutOfMemory) {
  const std::string sparse = write("sparse", "");
  // 4 TiB that take up no blocks on disk. The shift is done in off_t because an int has no bit 42.
  // The failed allocation must come back as an error value and not as an exception.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 42), 0);
  auto descriptor = open_for_reading(sparse);
  ASSERT_TRUE(descriptor);
  auto bytes = read_whole_file(*descriptor);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, IoErrorKind::out_of_memory);
  EXPECT_EQ(bytes.error().text, "out of memory");
}

TEST_F(FileAccessTest, ReadFailureIsTheSystemError) {
  // Opening a directory for reading succeeds, so the error here comes from the read itself.
  auto directory = open_for_reading(dir_.string());
  ASSERT_TRUE(directory);
  EXPECT_EQ(read_whole_file(*directory).error().text, "Is a directory (os error 21)");
}

struct TemporaryCase {
  const char* output;
  const char* prefix;  // null: the output has no file name
};

class TemporaryPathTest : public ::testing::TestWithParam<TemporaryCase> {};

TEST_P(TemporaryPathTest, PutsTheTemporaryFileBesideTheOutput) {
  const TemporaryCase& c = GetParam();
  auto prefix = temporary_path_for(c.output);
  if (c.prefix == nullptr) {
    ASSERT_FALSE(prefix) << *prefix;
    EXPECT_EQ(prefix.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(prefix.error().text, "Invalid file path");
  } else {
    ASSERT_TRUE(prefix) << prefix.error().text;
    EXPECT_EQ(*prefix, c.prefix);
  }
}

// The last component that is a name counts, after trailing slashes and "." are dropped, and what
// stands before it stays as written: "a//b//" gives "a//.bsdiff_b". A path that ends in ".." or
// has no name at all is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, TemporaryPathTest,
    ::testing::Values(TemporaryCase{"out.patch", ".bsdiff_out.patch"},
                      TemporaryCase{"a/b/out.patch", "a/b/.bsdiff_out.patch"},
                      TemporaryCase{"/abs/out", "/abs/.bsdiff_out"}, TemporaryCase{"/out", "/.bsdiff_out"},
                      TemporaryCase{"a/b/", "a/.bsdiff_b"}, TemporaryCase{"a/b/.", "a/.bsdiff_b"},
                      TemporaryCase{"a//b//", "a//.bsdiff_b"}, TemporaryCase{"./x", "./.bsdiff_x"},
                      TemporaryCase{"../x", "../.bsdiff_x"}, TemporaryCase{".hidden", ".bsdiff_.hidden"},
                      TemporaryCase{"", nullptr}, TemporaryCase{"/", nullptr}, TemporaryCase{"//", nullptr},
                      TemporaryCase{".", nullptr}, TemporaryCase{"./", nullptr}, TemporaryCase{"/.", nullptr},
                      TemporaryCase{"..", nullptr}, TemporaryCase{"a/..", nullptr}, TemporaryCase{"a/../", nullptr}));

TEST(TemporaryPath, CutsALongFileNameSoTheTemporaryNameFits) {
  const std::string name(NAME_MAX, 'n');
  auto prefix = temporary_path_for("dir/" + name);
  ASSERT_TRUE(prefix);
  // ".bsdiff_" takes 8 bytes and 45 stay free for the unique part, so 202 of the 255 bytes remain.
  // The unique part is two dots, 16 digits and the mark, which leaves 27 bytes for the mark.
  EXPECT_EQ(*prefix, "dir/.bsdiff_" + name.substr(0, NAME_MAX - 8 - 45));
}

// This process's mark, as temporary names carry it.
std::string own_mark() {
  char buffer[kMaxMarkLength + 1];
  return std::string(process_mark(buffer));
}

// The form is a dot, the process's mark, a dot and 16 lowercase hexadecimal digits, which is one
// 64-bit random number. The length is compared first because the search for other characters would
// also find nothing in a text that ends early.
bool is_unique_part(const std::string& text) {
  std::string head(1, '.');
  head.append(own_mark()).push_back('.');
  return text.size() == head.size() + 16 && text.starts_with(head) &&
         text.find_first_not_of("0123456789abcdef", head.size()) == std::string::npos;
}

TEST_F(FileAccessTest, CreatesANewTemporaryFileWithAUniqueNameAndMode0666LessUmask) {
  const std::string prefix = path(".bsdiff_out");
  // Fixes the expected mode whatever mask the test was started with: 0666 without 022 is 0644. The
  // old mask is back before the first assertion, so a failure cannot leave it changed for later
  // tests.
  const mode_t old_mask = ::umask(022);
  auto first = create_output_file(prefix);
  auto second = create_output_file(prefix);
  ::umask(old_mask);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->temporary.path(), second->temporary.path());
  for (const OutputFile* output : {&*first, &*second}) {
    const std::string& name = output->temporary.path();
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_TRUE(is_unique_part(name.substr(prefix.size()))) << name;
    struct stat info{};
    ASSERT_EQ(::fstat(output->descriptor.get(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(::fcntl(output->descriptor.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(output->descriptor.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
    // Held, so that no sweep takes it for a dead process's.
    const FileDescriptor other(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    // An flock lock belongs to the open file description, so this second open conflicts even
    // within the same process. LOCK_NB makes it fail at once and not wait.
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
}

TEST_F(FileAccessTest, NeverOpensANameThatIsTakenEvenByASymbolicLink) {
  const std::string victim = write("victim", "keep me");
  const std::string prefix = path(".bsdiff_out");
  const std::string named = prefix + "." + own_mark();
  fs::create_symlink(victim, named + ".0000000000000001");
  write(".bsdiff_out." + own_mark() + ".0000000000000002", "older file");
  // The values appear in the names as 16 hexadecimal digits. 1 meets the link and 2 the older
  // file, so creation has to try again twice and settle on 3. Following the link would have
  // written into the victim.
  scripted_random = {1, 2, 3};

  auto output = create_output_file(prefix);
  ASSERT_TRUE(output) << output.error().text;
  EXPECT_EQ(output->temporary.path(), named + ".0000000000000003");
  ASSERT_EQ(::write(output->descriptor.get(), "new", 3), 3);
  EXPECT_EQ(read_back(victim), "keep me");
  EXPECT_EQ(read_back(named + ".0000000000000002"), "older file");
}

TEST_F(FileAccessTest, CreationFailureIsTheSystemError) {
  EXPECT_EQ(create_output_file(path("missing/.bsdiff_out")).error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(FileAccessTest, PublishingRenamesOntoTheOutputAndLeavesNothingElse) {
  const std::string output_path = write("out", "previous");
  auto prefix = temporary_path_for(output_path);
  ASSERT_TRUE(prefix);
  auto output = create_output_file(*prefix);
  ASSERT_TRUE(output);
  ASSERT_EQ(::write(output->descriptor.get(), "fresh", 5), 5);
  ASSERT_TRUE(publish_output(output->temporary, output->descriptor, output_path));
  // After publishing, the owner holds no path, so its destructor has nothing to remove.
  EXPECT_TRUE(output->temporary.path().empty());
  output.value() = OutputFile{};  // dropping a published file removes nothing
  EXPECT_EQ(read_back(output_path), "fresh");
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

TEST_F(FileAccessTest, DroppingAnUnpublishedTemporaryFileRemovesIt) {
  {
    auto output = create_output_file(path(".bsdiff_out"));
    ASSERT_TRUE(output);
    ASSERT_EQ(entries().size(), 1u);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});

  // Moving hands the removal on; the moved-from owner removes nothing.
  auto output = create_output_file(path(".bsdiff_out"));
  ASSERT_TRUE(output);
  TemporaryFile moved = std::move(output->temporary);
  output->temporary = TemporaryFile();
  EXPECT_EQ(entries().size(), 1u);
  // Assigning over an owner removes the file it held.
  moved = TemporaryFile();
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(FileAccessTest, FailedPublishLeavesTheOutputAloneAndTheTemporaryFileIsRemoved) {
  fs::create_directory(path("taken"));
  write("taken/inside", "x");
  struct Case {
    std::string output;
    const char* text;
  };
  // The temporary file lies in the fixture's own directory, so creating it works and the move is
  // what fails: once for a missing directory, once because a file cannot replace a directory.
  for (const Case& c : {Case{path("no/such/dir/out"), "No such file or directory (os error 2)"},
                        Case{path("taken"), "Is a directory (os error 21)"}}) {
    {
      auto output = create_output_file(path(".bsdiff_x"));
      ASSERT_TRUE(output);
      EXPECT_EQ(publish_output(output->temporary, output->descriptor, c.output).error().text, c.text);
      // The owner keeps the path after a failure, so that leaving the inner block removes the file
      // before the entries are listed.
      EXPECT_FALSE(output->temporary.path().empty());
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"}) << c.output;
  }
  EXPECT_EQ(read_back(path("taken/inside")), "x");
}

TEST_F(FileAccessTest, OutputWithTheLongestFileNameIsPublished) {
  // The name is already at the limit, so a prefix in front of it fits only because the temporary
  // name is cut. The published name must be whole again.
  const std::string output_path = path(std::string(NAME_MAX, 'n'));
  auto prefix = temporary_path_for(output_path);
  ASSERT_TRUE(prefix);
  auto output = create_output_file(*prefix);
  ASSERT_TRUE(output) << output.error().text;
  ASSERT_TRUE(publish_output(output->temporary, output->descriptor, output_path));
  EXPECT_EQ(entries(), std::vector<std::string>{std::string(NAME_MAX, 'n')});
}

// Without unnamed files a killed process leaves its temporary file; the
// next output into the directory removes it, and only it: not a file a
// running process writes, this process's own, one a writer holds, another
// user's, a link, or a name of another form.
TEST_F(FileAccessTest, TheNextOutputRemovesTemporaryFilesOfEndedProcessesOnly) {
  const std::string prefix = path(".bsdiff_out");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGKILL ends the child with no destructor run, so its file stays behind. If creation or the
  // write fails, _exit leaves without running the test program's own cleanup, and the parent sees
  // a normal exit and not a signal.
  if (child == 0) {
    auto output = create_output_file(prefix);
    if (output && ::write(output->descriptor.get(), "partial", 7) == 7) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not make its temporary file";
  const std::vector<std::string> left = entries();
  ASSERT_EQ(left.size(), 1u);
  // The mark begins with the process id and a dash; a start token follows.
  EXPECT_TRUE(left[0].starts_with(".bsdiff_out." + std::to_string(child) + "-")) << left[0];

  auto running = create_output_file(path(".bsdiff_running"));  // this process's, still open
  ASSERT_TRUE(running);
  // pid 1 runs, but it is not the process that started with this token.
  const std::string ended = ".bsdiff_reused.1-0000000000000000.0000000000000001";
  write(ended, "of a process whose id was reused");
  write(".bsdiff_plain.0123456789abcdef", "a name without a mark");
  // This process's id with another start token, as an emulator that reports
  // each thread's start time makes another thread's mark look.
  const std::string own_id = own_mark().substr(0, own_mark().find('-'));
  const std::string own = ".bsdiff_own." + own_id + "-0000000000000000.0000000000000004";
  write(own, "this process's, marked by another thread");
  // The mark says ended, but a writer holds the file.
  const std::string held = ".bsdiff_held.1-0000000000000000.0000000000000005";
  write(held, "held");
  // The name has the same form as the one of the ended process above, so the lock is what protects
  // this file. The descriptor must stay open until the next output has been created.
  const FileDescriptor holder(::open(path(held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(mark_in_use(holder.get()));
  write("victim", "keep me");
  // The link's name also carries an ended process's mark, yet both the link and its target must
  // stay.
  fs::create_symlink(path("victim"), path(".bsdiff_link.1-0000000000000000.0000000000000002"));
  const bool root = ::geteuid() == 0;
  const std::string foreign = ".bsdiff_foreign.1-0000000000000000.0000000000000003";
  // Giving a file to another user needs root, so other users run without this part. Root could
  // delete the file, so here it is the owner that has to make the difference and not a missing
  // permission.
  if (root) {
    write(foreign, "another user's");
    ASSERT_EQ(::lchown(path(foreign).c_str(), 1234, 1234), 0);
  }

  auto next = create_output_file(path(".bsdiff_next"));
  ASSERT_TRUE(next);
  // The child's file and the one of the reused id are absent from this list, so both must be gone.
  std::vector<std::string> kept = {".bsdiff_link.1-0000000000000000.0000000000000002",
                                   ".bsdiff_plain.0123456789abcdef",
                                   own,
                                   held,
                                   fs::path(running->temporary.path()).filename(),
                                   fs::path(next->temporary.path()).filename(),
                                   "victim"};
  if (root) kept.push_back(foreign);
  // The whole listing is compared in order, so the expected names are sorted as well.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(), kept);
}

// Where the file system has unnamed files (O_TMPFILE), the output has no
// name until it is published, and a dropped one leaves nothing.
TEST(UnnamedTemporaryFile, HasNoNameUntilPublished) {
  const support::TempDir dir;
  const std::string output_path = dir.write("out", "previous");
  const std::string prefix = dir.path(".bsdiff_out");
  {
    auto dropped = create_output_file(prefix);
    ASSERT_TRUE(dropped) << dropped.error().text;
    // Skips the rest where named files are all there is; the tests above cover those.
    if (!dropped->temporary.is_unnamed()) GTEST_SKIP() << "this file system has no unnamed files";
    ASSERT_EQ(::write(dropped->descriptor.get(), "lost", 4), 4);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  const mode_t old_mask = ::umask(022);
  // The requested mode 0660 less the mask 022 gives the 0640 checked at the end.
  auto output = create_output_file(prefix, 0660);
  ::umask(old_mask);
  ASSERT_TRUE(output);
  ASSERT_EQ(::write(output->descriptor.get(), "fresh", 5), 5);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  // "out" already exists, and linkat(2) does not replace a name, so a plain link to the unnamed
  // file would fail here. The listing afterwards shows that no intermediate name stays behind.
  ASSERT_TRUE(publish_output(output->temporary, output->descriptor, output_path));
  EXPECT_EQ(read_back(output_path), "fresh");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
  struct stat info{};
  ASSERT_EQ(::stat(output_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace bindelta
