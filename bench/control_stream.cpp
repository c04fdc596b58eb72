// Writes the uncompressed control stream between two files, for the bench
// to compare with what the addon's patch decompresses to.
//
//   control_stream --reference|--fast OLD NEW OUT
//
// --reference sorts with the prefix-doubling sort, --fast with the induced
// sort (32-bit indices when the old file allows them).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "diff/reference/plain_search.h"
#include "diff/suffix_array.h"
#include "files/input_file.h"

namespace {

// A unique_ptr never calls its deleter on null, so a failed fopen in main reaches no fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Borrows the FILE and never closes it. The handle must outlive the sink's last write; main keeps
// both until the stream is complete.
class FileSink final : public bindelta::ByteSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  bindelta::IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    // With an item size of 1, fwrite returns a byte count, so anything below bytes.size() is a
    // failed write. An empty span succeeds without touching the file.
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return {};
    return std::unexpected(bindelta::system_error(EIO));
  }

 private:
  std::FILE* file_;
};

template <bindelta::SuffixIndex Index>
bindelta::IoStatus write_with_fast_sort(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                        bindelta::ByteSink& sink) {
  // The suffix array stays in this frame because the search reads it through a span until
  // write_patch_stream returns.
  BD_TRY(suffixes, bindelta::build_suffix_array<Index>(old));
  return bindelta::reference::write_patch_stream<Index>(std::as_const(*suffixes).span(), old, new_bytes, sink);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is read only when all four arguments are there. Any other count leaves mode empty,
  // which fails the next test and ends in the usage text.
  const std::string_view mode = argc == 5 ? argv[1] : "";
  if (mode != "--reference" && mode != "--fast") {
    std::fprintf(stderr, "usage: control_stream --reference|--fast OLD NEW OUT\n");
    return 2;
  }
  // Both inputs are read before OUT is opened, since "wb" truncates it: an unreadable input leaves
  // an existing OUT as it was.
  auto old = bindelta::read_input_file(argv[2]);
  auto new_file = bindelta::read_input_file(argv[3]);
  if (!old || !new_file) {
    std::fprintf(stderr, "control_stream: %s\n", (!old ? old.error() : new_file.error()).text.c_str());
    return 1;
  }
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(argv[4], "wb"));
  if (!out) {
    std::perror(argv[4]);
    return 1;
  }
  FileSink sink(out.get());
  const auto old_bytes = old->bytes();
  const auto new_bytes = new_file->bytes();
  bindelta::IoStatus written;
  if (mode == "--reference") {
    written = bindelta::reference::write_patch_stream(old_bytes, new_bytes, sink);
  } else if (bindelta::fits_32bit_indices(old_bytes.size())) {
    written = write_with_fast_sort<std::int32_t>(old_bytes, new_bytes, sink);
  } else {
    written = write_with_fast_sort<std::int64_t>(old_bytes, new_bytes, sink);
  }
  if (!written) {
    std::fprintf(stderr, "control_stream: %s\n", written.error().text.c_str());
    return 1;
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show as a failed fclose.
  // release() gives up ownership first, or the deleter would close the file a second time.
  if (std::fclose(out.release()) != 0) {
    std::perror(argv[4]);
    return 1;
  }
  return 0;
}
