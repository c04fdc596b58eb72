// check_code_transform: arbitrary bytes taken for a whole file through the
// header reader and the x86-64 code transform (fuzz_checks.h).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "format/executable_layout.h"
#include "format/x86_code_transform.h"
#include "support/fuzz_checks.h"
#include "support/streams.h"

namespace bindelta::support {
namespace {

// Inputs beyond this are cut, so that a run takes milliseconds.
constexpr std::size_t kMostFile = 1 << 16;

std::string check_round_trip(std::span<const std::uint8_t> file, const CodeRanges& ranges, std::string_view which) {
  Bytes rewritten(file.begin(), file.end());
  encode_x86_code(rewritten, ranges);
  Bytes back = rewritten;
  decode_x86_code(back, ranges);
  if (!std::ranges::equal(back, file)) return std::string(which) + ": decoding in place differs from the file";
  const std::size_t piece = 1 + file.size() % 7;
  std::vector<std::size_t> cuts;
  for (std::size_t at = piece; at < file.size(); at += piece) cuts.push_back(at);
  if (!std::ranges::equal(decoded_in_pieces(rewritten, ranges, cuts), file)) {
    return std::string(which) + ": decoding in pieces of " + std::to_string(piece) + " differs from the file";
  }
  return {};
}

}  // namespace

Bytes decoded_in_pieces(std::span<const std::uint8_t> rewritten, const CodeRanges& ranges,
                        std::span<const std::size_t> cuts) {
  RecordingSink out;
  X86DecodingSink decoder(ranges, out);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    if (!decoder.write_all(rewritten.subspan(at, cut - at))) return {};
    at = cut;
    if (at - out.bytes().size() >= X86CodeScan::kFormSize) return {};
  }
  if (!decoder.write_all(rewritten.subspan(at)) || !decoder.finish()) return {};
  return out.bytes();
}

std::string check_code_transform(std::span<const std::uint8_t> input) {
  const std::size_t size = std::min(input.size(), kMostFile);
  // Exactly the file's size, so that AddressSanitizer sees a read past it.
  const auto file = std::make_unique<std::uint8_t[]>(size);
  std::copy_n(input.begin(), size, file.get());
  const std::span<const std::uint8_t> bytes(file.get(), size);
  const ExecutableCode code = find_executable_code(bytes);
  if ((code.machine == CodeMachine::none) != code.ranges.empty()) return "a machine without code ranges";
  if (!CodeRanges::make(code.ranges.ranges(), size)) return "code ranges that do not hold together";
  if (auto finding = check_round_trip(bytes, code.ranges, "the file's code"); !finding.empty()) return finding;
  // The whole file taken for code, at an address that its first bytes
  // give, so that arbitrary bytes meet the transform too.
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) address |= std::uint64_t{bytes[i]} << (8 * i);
  // The bytes taken for a record of parameters too: one that reads is
  // written back as the same bytes.
  if (const auto parameters = read_x86_parameters(bytes, size, size)) {
    ByteBuffer written;
    if (!append_x86_parameters(written, *parameters) || !std::ranges::equal(written.bytes(), bytes)) {
      return "parameters that read are written back otherwise";
    }
  }
  if (size == 0) return {};
  const auto whole = CodeRanges::make(std::array{CodeRange{0, size, address}}, size);
  if (!whole) return "a range over the whole file is refused";
  return check_round_trip(bytes, *whole, "the whole file");
}

}  // namespace bindelta::support
