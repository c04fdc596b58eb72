// libFuzzer entry: old and new bytes through every diff path and back
// through the applier (checks.h, check_round_trip), then through the
// compact search, alone and with lanes and threads, whose streams must
// rebuild new exactly; traps on any mismatch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/checks.h"

namespace {

const char* check_compact_round_trip(std::span<const std::uint8_t> input) {
  using namespace bindelta;
  const fuzz::Split split = fuzz::split_input(input, false);
  const fuzz::ExactBuffer old(split.old);
  const fuzz::ExactBuffer new_bytes(split.rest);
  SearchOptions plain;
  plain.search = SearchKind::compact;
  SearchOptions threads = plain;
  threads.threads = 3;
  threads.min_new_bytes_for_threads = 0;
  threads.min_new_bytes_for_lanes = 0;
  threads.chunk_positions = 8;
  for (const SearchOptions& options : {plain, threads}) {
    fuzz::VectorSink stream;
    if (!write_patch_stream(old.span(), new_bytes.span(), stream, options)) return "the compact search failed";
    fuzz::MemorySource source(stream.bytes_, 0, false);
    ByteBuffer output;
    if (!apply_patch(old.span(), source, output)) return "the compact stream does not apply";
    if (!std::ranges::equal(output.bytes(), new_bytes.span())) return "the compact stream rebuilds other bytes";
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = bindelta::fuzz::check_round_trip({data, size});
  if (!problem.empty()) {
    std::fprintf(stderr, "check_round_trip: %s\n", problem.c_str());
    __builtin_trap();
  }
  if (const char* compact_problem = check_compact_round_trip({data, size})) {
    std::fprintf(stderr, "compact round trip: %s\n", compact_problem);
    __builtin_trap();
  }
  return 0;
}
