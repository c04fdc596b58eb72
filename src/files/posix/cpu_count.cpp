/*
 * Works out how many CPUs this process may use: the count in its affinity mask, lowered to the
 * smallest CPU quota of its cgroups, and at least 1. usable_cpu_count reads /proc/self/cgroup once
 * and hands the text to the v2 and the v1 lookup. Each finds its cgroup path there, climbs from
 * that cgroup to the root of the tree and turns the quotas it meets into whole CPUs. A file that
 * cannot be read or a number that cannot be parsed counts as no limit.
 */
#include "base/cpu_count.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "files/cgroups.h"
#include "files/system_call.h"

namespace bindelta {
namespace {

// Large enough for /proc/self/cgroup with all v1 controllers and for a
// cgroup file; a longer file is read in part and then parsed as far as it
// goes, which at worst misses a limit.
using TextBuffer = std::array<char, 8192>;
using PathBuffer = std::array<char, 4096>;

// The contents of a small file, or nothing when it cannot be read.
std::optional<std::string_view> read_small_file(const char* path, TextBuffer& buffer) noexcept {
  const int fd = retry_on_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  std::size_t length = 0;
  // One read may return only part of the file, so reading goes on until the end, an error or a
  // full buffer; an error midway keeps what was read so far.
  while (length < buffer.size()) {
    const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer.data() + length, buffer.size() - length); });
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // The view points into the caller's buffer and is valid only as long as that is neither reused
  // nor destroyed.
  return std::string_view(buffer.data(), length);
}

std::optional<long long> parse_integer(std::string_view text) noexcept {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that does not start with a number, such as "max", and numbers too large for long long
  // give nothing; text after the digits is ignored.
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// root + "/" + relative + "/" + file into `path`; false when too long.
bool join_path(PathBuffer& path, std::string_view root, std::string_view relative, std::string_view file) noexcept {
  const std::size_t length = root.size() + relative.size() + 1 + file.size();
  // The extra byte is for the terminating NUL. No slash is added between root and relative, so a
  // relative that is not empty must bring its own, as the paths in /proc/self/cgroup do.
  if (length + 1 > path.size()) return false;
  char* out = std::copy(root.begin(), root.end(), path.data());
  out = std::copy(relative.begin(), relative.end(), out);
  *out++ = '/';
  out = std::copy(file.begin(), file.end(), out);
  *out = '\0';
  return true;
}

// The smallest limit that `read_limit` finds in the cgroup `relative` under
// `root` or any of its ancestors: a parent's quota binds its children.
template <class ReadLimit>
std::optional<unsigned> limit_up_the_tree(std::string_view root, std::string_view relative, ReadLimit read_limit) {
  // For "/a/b" the levels read are "/a/b", "/a" and "", the last being the root itself; each pass
  // shortens the path, so the loop ends. A level without a limit does not stop the climb.
  std::optional<unsigned> limit;
  for (;;) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    if (const std::optional<unsigned> here = read_limit(root, relative)) limit = std::min(limit.value_or(*here), *here);
    if (relative.empty()) return limit;
    relative = relative.substr(0, relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/'));
  }
}

std::optional<unsigned> cgroup2_limit(std::string_view proc_self_cgroup) noexcept {
  const std::optional<std::string_view> relative = cgroup_of(proc_self_cgroup, {});
  if (!relative) return std::nullopt;
  return limit_up_the_tree("/sys/fs/cgroup", *relative, [](std::string_view root, std::string_view at) {
    PathBuffer path;
    TextBuffer text;
    if (!join_path(path, root, at, "cpu.max")) return std::optional<unsigned>{};
    const std::optional<std::string_view> contents = read_small_file(path.data(), text);
    return contents ? cpus_of_cpu_max(*contents) : std::nullopt;
  });
}

std::optional<unsigned> cgroup1_limit(std::string_view proc_self_cgroup) noexcept {
  const std::optional<std::string_view> relative = cgroup_of(proc_self_cgroup, "cpu");
  if (!relative) return std::nullopt;
  // Gives nothing both for a file that is missing at this level and for one without a number.
  const auto read_number = [](std::string_view root, std::string_view at, std::string_view file) {
    PathBuffer path;
    TextBuffer text;
    if (!join_path(path, root, at, file)) return std::optional<long long>{};
    const std::optional<std::string_view> contents = read_small_file(path.data(), text);
    return contents ? parse_integer(trimmed(*contents)) : std::nullopt;
  };
  std::optional<unsigned> limit;
  // Distributions mount the controller under either name.
  for (const std::string_view root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    const std::optional<unsigned> here =
        limit_up_the_tree(root, *relative, [&](std::string_view r, std::string_view at) {
          const std::optional<long long> quota = read_number(r, at, "cpu.cfs_quota_us");
          const std::optional<long long> period = read_number(r, at, "cpu.cfs_period_us");
          // An unlimited v1 cgroup has a quota of -1, which cpus_of_quota turns into no limit.
          return quota && period ? cpus_of_quota(*quota, *period) : std::nullopt;
        });
    if (here) limit = std::min(limit.value_or(*here), *here);
  }
  return limit;
}

unsigned affinity_cpu_count() noexcept {
  // The mask may be larger than cpu_set_t on machines with many CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from
    // CPU_SETSIZE up to 65536 CPUs until the call accepts it.
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int result = ::sched_getaffinity(0, bytes, set);
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    // errno is read before CPU_FREE, which might change it.
    const bool too_small = result != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (result == 0) return static_cast<unsigned>(std::max(count, 1));
    if (!too_small) break;
  }
  // Reached when the affinity call fails for another reason or even the largest mask is too small.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

std::optional<unsigned> cpus_of_quota(long long quota, long long period) noexcept {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: a quota of 150000 in a period of 100000 is one and a half CPUs and gives 2, while
  // 50000 gives 1.
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<long long>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

// The text is "quota period": "250000 100000" gives 3, and "max 100000" gives no limit.
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) noexcept {
  cpu_max = trimmed(cpu_max);
  const std::size_t space = cpu_max.find(' ');
  const std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  const std::optional<long long> parsed_quota = parse_integer(quota);
  // The period defaults to 100 ms when the file gives only the quota.
  const std::optional<long long> period =
      space == std::string_view::npos ? 100000 : parse_integer(trimmed(cpu_max.substr(space + 1)));
  if (!parsed_quota || !period) return std::nullopt;
  return cpus_of_quota(*parsed_quota, *period);
}

unsigned usable_cpu_count() noexcept {
  unsigned cpus = affinity_cpu_count();
  TextBuffer text;
  // text has to stay alive through the loop, since both lookups work on views into it.
  if (const std::optional<std::string_view> cgroups = read_small_file("/proc/self/cgroup", text)) {
    for (const std::optional<unsigned> limit : {cgroup2_limit(*cgroups), cgroup1_limit(*cgroups)}) {
      if (limit) cpus = std::min(cpus, *limit);
    }
  }
  return std::max(cpus, 1U);
}

}  // namespace bindelta
