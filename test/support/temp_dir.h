// A fresh directory under /tmp for one test, removed with everything in it
// when the owner goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bindelta::support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no directory could be made.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string path(std::string_view name) const;
  // Writes `bytes` to the file `name` in the directory; returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // The names in the directory, sorted.
  [[nodiscard]] std::vector<std::string> entries() const;

 private:
  std::string path_;
};

}  // namespace bindelta::support
