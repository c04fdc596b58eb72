#include "files/input_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "control/task_control.h"
#include "files/platform.h"

namespace bindelta {
namespace {

// Each reader takes chunks of this size in turn: small enough that a file
// of a few MB is read by every reader (bench/NOTES.md).
constexpr std::uint64_t kChunk = std::uint64_t{2} << 20;
// From this size on, the page cache behind the read is let go: the bytes
// are now held in the buffer, and a second copy of a large input would
// only crowd out other memory (in a container, it is charged to the limit).
constexpr std::uint64_t kDropCacheFrom = std::uint64_t{32} << 20;

bool same_identity(const InputIdentity& a, const InputIdentity& b) noexcept {
  return a.size == b.size && a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

// The chunks of one regular file, shared by its readers.
class ChunkedRead {
 public:
  ChunkedRead(const FileDescriptor& file, std::uint8_t* destination, std::uint64_t size,
              const TaskControl* control) noexcept
      : file_(file), destination_(destination), size_(size), control_(control) {}

  void work() noexcept {
    for (;;) {
      if (stopped_.load(std::memory_order_relaxed)) return;
      if (auto open = checkpoint(control_); !open) {
        fail(std::move(open.error()));
        return;
      }
      const std::uint64_t begin = next_.fetch_add(kChunk, std::memory_order_relaxed);
      if (begin >= size_) return;
      const std::uint64_t end = std::min(begin + kChunk, size_);
      if (!read_range(begin, end)) return;
      if (size_ >= kDropCacheFrom) platform::let_go_of_cache(file_, begin, end - begin);
    }
  }

  // The first read(2) failure, if any.
  [[nodiscard]] const IoError* failure() const noexcept { return failed_ ? &failure_ : nullptr; }
  // True when the file ended before its reported size.
  [[nodiscard]] bool ended_early() const noexcept { return ended_early_.load(); }

 private:
  bool read_range(std::uint64_t begin, std::uint64_t end) noexcept {
    auto count = read_at(file_, begin, {destination_ + begin, static_cast<std::size_t>(end - begin)});
    if (!count) {
      fail(std::move(count).error());
      return false;
    }
    if (*count < end - begin) {
      ended_early_.store(true);
      stopped_.store(true);
      return false;
    }
    return true;
  }

  void fail(IoError error) noexcept {
    std::lock_guard lock(mutex_);
    if (!failed_) failure_ = std::move(error);
    failed_ = true;
    stopped_.store(true);
  }

  const FileDescriptor& file_;
  std::uint8_t* destination_;
  std::uint64_t size_;
  const TaskControl* control_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_early_{false};
  std::mutex mutex_;
  bool failed_ = false;
  IoError failure_;
};

// Runs `read` on up to `readers` threads (at most kMaxReaders); a thread
// that cannot be started leaves its share to the others.
void read_on_threads(ChunkedRead& read, std::uint64_t size, unsigned readers) noexcept {
  const auto wanted =
      static_cast<unsigned>(std::min<std::uint64_t>(std::min(readers, kMaxReaders), (size + kChunk - 1) / kChunk));
  std::array<std::thread, kMaxReaders> helpers;
  unsigned started = 0;
  for (unsigned i = 1; i < wanted; ++i) {
    try {
      helpers[started] = std::thread([&read] { read.work(); });
      ++started;
    } catch (const std::system_error&) {
      break;
    }
  }
  read.work();
  for (unsigned i = 0; i < started; ++i) helpers[i].join();
}

// The whole of a regular file of `size` bytes, or, with `ended_early` set,
// an empty buffer when the file held fewer bytes than that.
IoResult<ByteBuffer> read_regular(const FileDescriptor& descriptor, std::uint64_t size, bool& ended_early,
                                  const TaskControl* control, unsigned readers) noexcept {
  ByteBuffer buffer;
  if (size > memory_available()) return std::unexpected(out_of_memory_error());
  BD_RETURN_IF_ERROR(buffer.reserve(static_cast<std::size_t>(size)));
  prefer_huge_pages(buffer.data(), static_cast<std::size_t>(size));
  ChunkedRead read(descriptor, buffer.data(), size, control);
  read_on_threads(read, size, readers);
  if (const IoError* failure = read.failure()) return std::unexpected(*failure);
  ended_early = read.ended_early();
  if (!ended_early) buffer.commit(static_cast<std::size_t>(size));
  return buffer;
}

// A regular file with a size is read by its chunks; a file that reports no
// size (a file of /proc) or fewer bytes than its size (a file of /sys), and
// every other kind of file, is read as a stream.
IoResult<ByteBuffer> read_content(const FileDescriptor& descriptor, const InputIdentity& opened,
                                  const TaskControl* control, unsigned readers) noexcept {
  if (opened.regular && opened.size > 0) {
    bool ended_early = false;
    BD_TRY(content, read_regular(descriptor, opened.size, ended_early, control, readers));
    if (!ended_early) return content;
    BD_TRY(now, platform::identity_of(descriptor));
    if (!same_identity(*now, opened)) return std::unexpected(input_changed_error());
    BD_RETURN_IF_ERROR(platform::rewind(descriptor));
  }
  return read_whole_file(descriptor);
}

// Reading in place costs a second pass over the file (its hash, then the
// adds) on one thread: a file up to this size is read whole, faster, in at
// most half as much again as reading it in place takes (the 8 MiB of
// rebuilt bytes files/old_file_reader.h gathers at least, and their adds),
// unless it would take more than a quarter of what the process may still
// take.
constexpr std::uint64_t kHeldWholeUpTo = std::uint64_t{16} << 20;
constexpr std::uint64_t kInPlaceShare = 4;

// An input opened to be read, which is no directory.
IoResult<InputFile> open_file_input(std::string_view path, int directory_error) noexcept {
  BD_TRY(input, open_input_file(path));
  if (input->identity.directory) return std::unexpected(system_error(directory_error, "read", path));
  return input;
}

// The whole content of an opened input, checked unchanged after the read.
IoResult<InputFile> read_opened(InputFile input, const TaskControl* control, unsigned readers) noexcept {
  BD_TRY(content, read_content(input.descriptor, input.identity, control, readers));
  input.content = std::move(*content);
  BD_RETURN_IF_ERROR(still_unchanged(input));
  return input;
}

}  // namespace

IoError input_changed_error() noexcept {
  return make_io_error(IoErrorKind::input_changed, "input changed while it was being read");
}

IoResult<InputFile> open_input_file(std::string_view path) noexcept {
  BD_TRY(descriptor, open_for_reading(path));
  BD_TRY(identity, platform::identity_of(*descriptor));
  InputFile input;
  input.identity = *identity;
  input.descriptor = std::move(*descriptor);
  return input;
}

IoResult<InputFile> read_input_file(std::string_view path, int directory_error, const TaskControl* control,
                                    unsigned readers) noexcept {
  BD_TRY(input, open_file_input(path, directory_error));
  return read_opened(std::move(*input), control, readers);
}

IoResult<InputFile> open_input_in_place(std::string_view path, int directory_error, const TaskControl* control,
                                        unsigned readers) noexcept {
  BD_TRY(input, open_file_input(path, directory_error));
  const InputIdentity& opened = input->identity;
  if (!opened.regular || opened.size == 0 ||
      (opened.size <= kHeldWholeUpTo && opened.size <= memory_available() / kInPlaceShare)) {
    return read_opened(std::move(*input), control, readers);
  }
  input->read_in_place = true;
  return input;
}

IoStatus still_unchanged(const InputFile& input) noexcept {
  if (!input.identity.regular) return {};
  BD_TRY(now, platform::identity_of(input.descriptor));
  if (!same_identity(*now, input.identity)) return std::unexpected(input_changed_error());
  return {};
}

}  // namespace bindelta
