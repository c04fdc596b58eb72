/*
 * Works out how much memory the process may use, as the smallest of physical memory, two resource
 * limits and the cgroup limits, and separately how much is resident now. A source that is
 * unreadable or sets no limit yields nullopt, which take_smaller skips, so the others stay in
 * force.
 */
#include "base/memory_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <new>
#include <span>
#include <string>

#include "files/cgroups.h"
#include "files/platform.h"
#include "files/system_call.h"

namespace bindelta {
namespace {

// A limit file holds a byte count, or "max" for none.
std::optional<std::uint64_t> parse_limit(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text after the digits is accepted, so "4096\n" gives 4096. "max" and an empty text hold no
  // leading digit and give nullopt, as does a number beyond 64 bits.
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

void take_smaller(std::optional<std::uint64_t>& smallest, std::optional<std::uint64_t> value) noexcept {
  if (value && (!smallest || *value < *smallest)) smallest = value;
}

// The limit file in the cgroup `path` of the hierarchy at `hierarchy` and in
// each of its ancestors.
std::optional<std::uint64_t> smallest_along(const std::string& hierarchy, std::string_view path,
                                            std::string_view file_name) {
  std::optional<std::uint64_t> smallest;
  // An ancestor's limit binds its descendants too, so the walk goes up to the root. For "/a/b" it
  // reads the file in /a/b, then in /a, then in the hierarchy itself, where the path is empty and
  // the loop ends.
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    char buffer[64];
    std::string file = hierarchy;
    file.append(path).append("/").append(file_name);
    take_smaller(smallest, parse_limit(read_short_file(file.c_str(), buffer)));
    if (path.empty()) return smallest;
    path = path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
  }
}

std::optional<std::uint64_t> physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> resource_limit(int resource) noexcept {
  struct rlimit limit{};
  // The soft limit is the one the kernel enforces.
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::size_t platform::smallest_memory_bound() noexcept {
  std::optional<std::uint64_t> smallest = physical_memory();
  take_smaller(smallest, resource_limit(RLIMIT_AS));
  take_smaller(smallest, resource_limit(RLIMIT_DATA));
  char buffer[4096];
  take_smaller(smallest, cgroup_memory_limit(read_short_file("/proc/self/cgroup", buffer), "/sys/fs/cgroup"));
  if (!smallest) return static_cast<std::size_t>(PTRDIFF_MAX);
  // Capping at PTRDIFF_MAX first keeps the cast from truncating where size_t is narrower than 64
  // bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*smallest, PTRDIFF_MAX));
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view self_cgroup, std::string_view cgroup_root) noexcept {
  try {
    const std::string root(cgroup_root);
    std::optional<std::uint64_t> smallest;
    if (const std::optional<std::string_view> path = cgroup_of(self_cgroup, {})) {
      take_smaller(smallest, smallest_along(root, *path, "memory.max"));
      take_smaller(smallest, smallest_along(root + "/unified", *path, "memory.max"));
    }
    if (const std::optional<std::string_view> path = cgroup_of(self_cgroup, "memory")) {
      take_smaller(smallest, smallest_along(root + "/memory", *path, "memory.limit_in_bytes"));
    }
    return smallest;
  } catch (const std::bad_alloc&) {
    // Running out of memory here drops the cgroup limits already found; the caller still has its
    // other bounds.
    return std::nullopt;
  }
}

// The second field of /proc/self/statm: resident pages.
std::size_t memory_in_use() noexcept {
  char buffer[128];
  const std::string_view text = read_short_file("/proc/self/statm", buffer);
  const std::size_t space = text.find(' ');
  // An unreadable or malformed text gives 0, not an error.
  if (space == std::string_view::npos) return 0;
  // For "5000 1200 300" this takes "1200", which with pages of 4096 bytes makes 4915200 bytes.
  const std::string_view resident = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
  std::size_t pages = 0;
  const auto [end, error] = std::from_chars(resident.data(), resident.data() + resident.size(), pages);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (error != std::errc() || end == resident.data() || page_size <= 0) return 0;
  return pages * static_cast<std::size_t>(page_size);
}

}  // namespace bindelta
