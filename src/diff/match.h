// What a search of the old bytes answers for one new position.
#pragma once

#include <cstdint>

namespace bindelta {

struct Match {
  std::uint64_t position = 0;  // in old
  std::uint64_t length = 0;

  friend bool operator==(const Match&, const Match&) = default;
};

}  // namespace bindelta
