/*
 * Finds a process's cgroup path in the text of /proc/self/cgroup, whose lines read
 * id:controllers:path; the returned view points into that text, which must outlive it.
 */
#include "files/cgroups.h"

namespace bindelta {

std::optional<std::string_view> cgroup_of(std::string_view proc_self_cgroup, std::string_view controller) noexcept {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    proc_self_cgroup = end == std::string_view::npos ? std::string_view{} : proc_self_cgroup.substr(end + 1);
    // Only the first two colons split the line, so the path may itself contain colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      // The cgroup v2 entry has the form "0::/path".
      if (id == "0" && controllers.empty()) return path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Compares whole names, so "cpu" matches in "cpu,cpuacct" but not in "cpuset".
      if (rest.substr(0, comma) == controller) return path;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace bindelta
