/*
 * Creates a uniquely named directory and builds file paths from its stored name, which stays empty
 * if creation failed.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace bindelta::support {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/bindelta-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing from the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  const std::string file = path(name);
  // The temporary stream closes at the end of this statement, before the path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace bindelta::support
