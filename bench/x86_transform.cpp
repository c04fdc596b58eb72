// Rewrites the x86-64 code of an executable file (format/x86_code_transform.h)
// into another file, or rewrites it back, and prints the code ranges found
// and the time the rewrite took. Measures what the rewrite does to patch
// sizes (diff the rewritten files) and how fast each direction is.
//   x86_transform encode|decode <input> <output> [ranges-of-file]
// decode takes the ranges from the original file named last, as a patch
// would record them, and streams the input through the decoding sink in
// pieces of 256 KiB, as the patch engine hands over rebuilt bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/memory_sink.h"
#include "format/executable_layout.h"
#include "format/x86_code_transform.h"

namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: x86_transform encode|decode <input> <output> [ranges-of-file]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<std::uint8_t> bytes = read_file(argv[2]);
  const std::vector<std::uint8_t> layout_source = argc > 4 ? read_file(argv[4]) : bytes;
  const auto code = bindelta::find_executable_code(layout_source);
  std::uint64_t code_bytes = 0;
  for (const auto& range : code.ranges.ranges()) code_bytes += range.size;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "encode") {
    bindelta::encode_x86_code(bytes, code.ranges);
  } else {
    bindelta::ByteBuffer decoded;
    if (!decoded.reserve(bytes.size())) return 1;
    bindelta::MemorySink sink(decoded);
    bindelta::X86DecodingSink decoder(code.ranges, sink);
    constexpr std::size_t kPiece = 256 << 10;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      if (!decoder.write_all(std::span(bytes).subspan(at, std::min(kPiece, bytes.size() - at)))) return 1;
    }
    if (!decoder.finish()) return 1;
    bytes.assign(decoded.bytes().begin(), decoded.bytes().end());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%s: %zu ranges, %.1f MB of code, %.3f s, %.0f MB/s of file\n", argv[2],
               code.ranges.ranges().size(), code_bytes / 1e6, seconds, bytes.size() / 1e6 / seconds);
  std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return 0;
}
