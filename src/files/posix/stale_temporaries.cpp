#include "files/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "files/system_call.h"

namespace bindelta {
namespace {

constexpr std::size_t kHexDigits = 16;

// The clock ticks since boot at which process `pid` started: field 22 of
// /proc/PID/stat, counted after the command name, which may itself hold
// spaces and parentheses. nullopt when the process is not there; `gone`
// tells whether that is because it does not exist.
std::optional<std::uint64_t> start_time_of(long pid, bool& gone) noexcept {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  char buffer[1024];
  const std::string_view text = read_short_file(path, buffer);
  gone = text.empty() && (errno == ENOENT || errno == ESRCH);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(name_end + 1);
  // Fields 3 to 21 come first.
  for (int field = 3; field <= 22; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::string_view value = rest.substr(0, rest.find(' '));
    if (field == 22) {
      std::uint64_t ticks = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (error != std::errc() || end == value.data()) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(value.size());
  }
  return std::nullopt;
}

// The token of a process that started `ticks` after the boot that
// /proc/sys/kernel/random/boot_id names (FNV-1a over both).
std::optional<std::uint64_t> start_token(std::uint64_t ticks) noexcept {
  char buffer[64];
  const std::string_view boot = read_short_file("/proc/sys/kernel/random/boot_id", buffer);
  if (boot.empty()) return std::nullopt;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](unsigned char byte) { hash = (hash ^ byte) * 0x100000001b3ULL; };
  for (const char c : boot) mix(static_cast<unsigned char>(c));
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(ticks >> shift));
  return hash;
}

std::optional<std::uint64_t> token_of(long pid, bool& gone) noexcept {
  const std::optional<std::uint64_t> ticks = start_time_of(pid, gone);
  if (!ticks) return std::nullopt;
  return start_token(*ticks);
}

template <class Number>
std::optional<Number> parse_number(std::string_view text, int base) noexcept {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Mark {
  long pid = 0;
  std::uint64_t token = 0;
};

// The mark in a temporary name "<marker>...." mark "." 16 hex digits.
std::optional<Mark> mark_in(std::string_view name, std::string_view marker) noexcept {
  if (!name.starts_with(marker) || name.size() < marker.size() + kHexDigits + 1) return std::nullopt;
  name.remove_prefix(marker.size());
  const std::string_view unique = name.substr(name.size() - kHexDigits);
  name.remove_suffix(kHexDigits);
  if (!name.ends_with('.') || !parse_number<std::uint64_t>(unique, 16)) return std::nullopt;
  name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view mark = name.substr(dot + 1);
  const std::size_t dash = mark.find('-');
  if (dash == std::string_view::npos || mark.size() - dash - 1 != kHexDigits) return std::nullopt;
  const auto pid = parse_number<long>(mark.substr(0, dash), 10);
  const auto token = parse_number<std::uint64_t>(mark.substr(dash + 1), 16);
  if (!pid || !token || *pid <= 0) return std::nullopt;
  return Mark{*pid, *token};
}

// The id /proc knows this process by (it may serve another pid namespace
// than getpid's), since /proc is where the sweep looks marks up.
std::optional<long> own_proc_id() noexcept {
  char link[32] = {};
  if (::readlink("/proc/self", link, sizeof link - 1) <= 0) return std::nullopt;
  return parse_number<long>(link, 10);
}

// Only a process known to be gone, or known to be another one under a
// reused id, has left its file behind; when /proc cannot tell, the file
// may be in use. This process's own files are all in use: its start time
// as /proc reports it need not be one value (an emulator may report each
// thread's), so its marks are never compared.
bool has_ended(const Mark& mark, std::optional<long> own_id) noexcept {
  if (own_id == mark.pid) return false;
  bool gone = false;
  const std::optional<std::uint64_t> token = token_of(mark.pid, gone);
  if (token) return *token != mark.token;
  return gone;
}

// Removes `name` unless a writer holds it (mark_in_use): the mark alone
// can be misjudged where /proc does not report a process's start the way
// the process itself saw it.
void remove_unless_held(int directory_fd, const char* name) noexcept {
  const int file = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return;
  if (::flock(file, LOCK_EX | LOCK_NB) == 0) ::unlinkat(directory_fd, name, 0);
  ::close(file);
}

}  // namespace

bool mark_in_use(int descriptor) noexcept {
  // A lock the file system cannot take leaves the mark alone to judge.
  return retry_on_eintr([&] { return ::flock(descriptor, LOCK_SH | LOCK_NB); }) == 0 || errno == ENOLCK ||
         errno == EINVAL || errno == EOPNOTSUPP;
}

std::string_view process_mark(std::span<char, kMaxMarkLength + 1> buffer) noexcept {
  // Asked each time, not kept: a forked child is another process.
  const std::optional<long> pid = own_proc_id();
  if (!pid) return {};
  bool gone = false;
  const std::optional<std::uint64_t> token = token_of(*pid, gone);
  if (!token) return {};
  const int length =
      std::snprintf(buffer.data(), buffer.size(), "%ld-%016llx", *pid, static_cast<unsigned long long>(*token));
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return {buffer.data(), static_cast<std::size_t>(length)};
}

void remove_stale_temporaries(std::string_view directory, std::string_view marker) noexcept {
  char path[4096];
  if (directory.size() >= sizeof path) return;
  directory.copy(path, directory.size());
  path[directory.size()] = '\0';
  const int fd =
      retry_on_eintr([&] { return ::open(directory.empty() ? "." : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const uid_t user = ::geteuid();
  const std::optional<long> own_id = own_proc_id();
  while (const dirent* entry = ::readdir(listing)) {
    const std::optional<Mark> mark = mark_in(entry->d_name, marker);
    if (!mark) continue;
    struct stat info{};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != user || !has_ended(*mark, own_id)) continue;
    remove_unless_held(fd, entry->d_name);
  }
  ::closedir(listing);
}

}  // namespace bindelta
