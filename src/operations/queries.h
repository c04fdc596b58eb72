// The questions about files that run no diff and no patch: a file's size,
// whether it opens for reading, a patch's size and the ratio of three sizes
// (from file status), and what a patch's frame header and trailer say (from
// its first and last bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "format/trailer.h"
#include "operations/call_error.h"

namespace bindelta {

struct PatchInfo {
  std::uint64_t size = 0;
  bool compressed = true;
};

// What a patch's frame header and trailer say about it.
struct PatchDetails {
  std::uint64_t size = 0;   // of the patch file
  bool compressed = false;  // it holds a zstd frame before any other bytes
  bool checksum = false;    // the first one carries a content checksum
  unsigned format = 1;      // 2: the header and streams of docs/format-2.md
  std::optional<PatchTrailer> trailer;
};

struct CompressionRatio {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t patch_size = 0;
  double ratio = 0;  // patch size as a percentage of old size + new size
};

// The size stat(2) reports, whatever the path names.
[[nodiscard]] CallResult<std::uint64_t> get_file_size(std::string_view path) noexcept;
// Succeeds for an existing regular file that opens for reading.
[[nodiscard]] CallStatus check_file_access(std::string_view path) noexcept;
[[nodiscard]] CallResult<PatchInfo> get_patch_info(std::string_view patch_path) noexcept;
// Reads the patch's frame and block headers and its last bytes, decoding
// nothing; `compressed` and `checksum` are of its first zstd frame, past
// any skippable ones. A damaged trailer, or a trailer record that is not
// last, fails as it does when the patch is applied.
[[nodiscard]] CallResult<PatchDetails> read_patch_info(std::string_view patch_path) noexcept;
[[nodiscard]] CallResult<CompressionRatio> get_compression_ratio(std::string_view old_path, std::string_view new_path,
                                                                 std::string_view patch_path) noexcept;
// (patch / (old + new)) x 100, dividing first; 0 when old + new is 0.
[[nodiscard]] double compression_ratio(std::uint64_t old_size, std::uint64_t new_size,
                                       std::uint64_t patch_size) noexcept;

}  // namespace bindelta
