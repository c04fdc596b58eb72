// The plain bsdiff search, kept as the oracle of the bsdiff search: a
// binary search of the suffix array at every position and the scan loop
// written out byte by byte. Tests, fuzz targets and benchmarks compare the
// bsdiff search's control stream with this one; the addon does not link
// it.
#pragma once

#include <cstdint>
#include <span>

#include "base/byte_streams.h"
#include "base/errors.h"
#include "diff/match.h"

namespace bindelta::reference {

// Binary search of new[scan, m) among the sorted suffixes of old. The result
// can be shorter than the longest match in old: a suffix that is a prefix of
// the rest of new sends the search to the lower half. `suffixes` has
// old.size() + 1 slots; Index is std::int64_t, or std::int32_t for an old
// file below 2^31 bytes. Requires scan < new_bytes.size().
template <class Index>
[[nodiscard]] Match find_match(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                               std::span<const std::uint8_t> new_bytes, std::uint64_t scan) noexcept;

// The search over an already-built suffix array of `old` (any construction
// that gives the sorted order). Each entry reaches the sink as three
// write_all calls: the 24-byte control block, the add bytes, the copy bytes.
// Returns the first failure of the sink unchanged, or "out of memory" when
// the add buffer cannot grow; nothing more is written after a failure.
template <class Index>
[[nodiscard]] IoStatus write_patch_stream(std::span<const Index> suffixes, std::span<const std::uint8_t> old,
                                          std::span<const std::uint8_t> new_bytes, ByteSink& sink) noexcept;

// Sorts the suffixes of `old` with sort_suffixes, then searches as above.
[[nodiscard]] IoStatus write_patch_stream(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                          ByteSink& sink) noexcept;

}  // namespace bindelta::reference
