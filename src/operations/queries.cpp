/*
 * Answers questions about files and patches without rebuilding anything. The size queries rest on
 * file_status alone, while check_file_access also opens the file and read_patch_info reads parts
 * of the patch through patch_details. Errors from the file layer become a GenericFailure before
 * they reach the caller. No state is kept between calls.
 */
#include "operations/queries.h"

#include "files/file_access.h"
#include "operations/integrity.h"
#include "operations/texts.h"
#include "patch/frame_header.h"
#include "patch/split_stream_reader.h"

namespace bindelta {

CallResult<std::uint64_t> get_file_size(std::string_view path) noexcept {
  auto status = file_status(path);
  if (!status) return std::unexpected(generic_failure(status.error()));
  return status->size;
}

CallStatus check_file_access(std::string_view path) noexcept {
  if (auto found = file_status(path); !found) {
    return std::unexpected(generic_failure(texts::kFileNotFound, path, std::move(found.error())));
  }
  // Tested after the status, so that a missing path is reported as not found rather than as not a
  // file.
  if (!is_regular_file(path)) return std::unexpected(generic_failure(texts::kPathIsNotAFile, path));
  auto descriptor = open_for_reading(path);
  if (!descriptor) return std::unexpected(generic_failure(descriptor.error()));
  return {};
}

CallResult<PatchInfo> get_patch_info(std::string_view patch_path) noexcept {
  auto status = file_status(patch_path);
  if (!status) return std::unexpected(generic_failure(status.error()));
  // The flag is a constant here: the patch is not opened, so its contents have no say in it.
  return PatchInfo{status->size, true};
}

namespace {

IoResult<PatchDetails> patch_details(std::string_view patch_path) noexcept {
  BD_TRY(file, open_for_reading(patch_path));
  BD_TRY(size, open_file_size(*file));
  std::array<std::uint8_t, kPatchHeaderMagic.size()> head{};
  BD_TRY(head_size, read_at(*file, 0, head));
  // Only the bytes read are compared, so the zero padding of a file shorter than the magic plays
  // no part.
  if (is_patch_header(std::span(head).first(*head_size))) {
    BD_TRY(header, read_patch_header(PatchBytesAt::borrowing(*file), *size));
    return PatchDetails{*size, true, false, 2, header->files};
  }
  PatchFileBytes bytes(*file);
  BD_TRY(layout, walk_frames(bytes, *size));
  // As the patch would fail when applied: the trailer is its last frame.
  if (layout->stray_trailer) return std::unexpected(trailer_damaged_error());
  PatchDetails details;
  details.size = *size;
  // Without a data frame both flags keep their default of false.
  if (layout->data) {
    details.compressed = true;
    details.checksum = layout->data->checksum;
  }
  BD_TRY(trailer, read_trailer(*file));
  details.trailer = *trailer;
  return details;
}

}  // namespace

CallResult<PatchDetails> read_patch_info(std::string_view patch_path) noexcept {
  // Gives a missing patch its own text with the path; later failures keep the text they arise
  // with.
  if (auto found = file_status(patch_path); !found) {
    return std::unexpected(generic_failure(texts::kPatchFileNotFound, patch_path, std::move(found.error())));
  }
  auto details = patch_details(patch_path);
  if (!details) return std::unexpected(generic_failure(details.error()));
  return *details;
}

double compression_ratio(std::uint64_t old_size, std::uint64_t new_size, std::uint64_t patch_size) noexcept {
  const std::uint64_t sum = old_size + new_size;  // modulo 2^64, as specified
  // Also taken when the sum wraps to exactly 0, which keeps the division defined. Sizes 600 and
  // 400 with a patch of 250 give 0.25, then 25.
  if (sum == 0) return 0;
  const double quotient = static_cast<double>(patch_size) / static_cast<double>(sum);
  return quotient * 100.0;
}

CallResult<CompressionRatio> get_compression_ratio(std::string_view old_path, std::string_view new_path,
                                                   std::string_view patch_path) noexcept {
  CompressionRatio result;
  // The first path that fails, in the order old, new, patch, decides the error.
  for (auto [path, size] : {std::pair{old_path, &result.old_size}, std::pair{new_path, &result.new_size},
                            std::pair{patch_path, &result.patch_size}}) {
    auto status = file_status(path);
    if (!status) return std::unexpected(generic_failure(status.error()));
    *size = status->size;
  }
  result.ratio = compression_ratio(result.old_size, result.new_size, result.patch_size);
  return result;
}

}  // namespace bindelta
