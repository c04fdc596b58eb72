// A caller that holds the new bytes in a file mapping can let pages go once
// the search is past them, so that the peak memory holds a window of the
// new file rather than all of it.
#pragma once

#include <cstdint>

namespace bindelta {

// Told which new bytes a pass over them no longer needs. The pass may still
// read them, which must then work.
class NewBytesReleaser {
 public:
  virtual ~NewBytesReleaser() = default;
  // Done with new[begin, end) for now.
  virtual void release(std::uint64_t begin, std::uint64_t end) noexcept = 0;

  // New bytes are let go in steps of at least this many.
  static constexpr std::uint64_t kStride = std::uint64_t{2} << 20;

 protected:
  NewBytesReleaser() = default;
  NewBytesReleaser(const NewBytesReleaser&) = default;
  NewBytesReleaser& operator=(const NewBytesReleaser&) = default;
};

}  // namespace bindelta
