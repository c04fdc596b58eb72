/*
 * Checks the transform that turns the RIP-relative displacements of certain x86-64 instruction
 * forms into the addresses they refer to, and back again. A table of short byte strings fixes the
 * result for each form, while generated code and real executables are compared with a deliberately
 * simple scan kept here as the reference. Every encoding is then undone both in place and through
 * the streaming decoder with the input cut at chosen positions, since a form may straddle a cut.
 * Further tests read the encoded old bytes while they are rewritten in steps, with failures and
 * cancellation, and cover the stored parameters and a failing output.
 */
#include "format/x86_code_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "control/task_control.h"
#include "format/executable_layout.h"
#include "patch/rewritten_old.h"
#include "support/bytes.h"
#include "support/fuzz_checks.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using support::Bytes;

Bytes hex(std::string_view text) {
  Bytes bytes;
  std::istringstream in{std::string(text)};
  // Extraction into a byte type would read single characters, so each number goes through an
  // unsigned. The loop ends at the first token that is not hexadecimal, or at the end of the text.
  unsigned value;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Ranges that `make` rejects mark the test as failed but give empty ranges, so the caller runs on
// without dereferencing an error.
CodeRanges ranges_for(std::vector<CodeRange> ranges, std::uint64_t file_size) {
  auto made = CodeRanges::make(ranges, file_size);
  EXPECT_TRUE(made.has_value());
  return made ? *made : CodeRanges();
}

// The transform works in place; taking `bytes` by value leaves the caller's original intact for
// later comparison.
Bytes encoded(Bytes bytes, const CodeRanges& ranges) {
  encode_x86_code(bytes, ranges);
  return bytes;
}

Bytes stream_decoded(const Bytes& bytes, const CodeRanges& ranges, const std::vector<std::size_t>& cuts) {
  return support::decoded_in_pieces(bytes, ranges, cuts);
}

struct RewriteCase {
  std::string name;
  std::string original;
  // Offset in the file, size, and the address of the range's first byte.
  CodeRange range;
  std::string expected;  // empty: unchanged
};

void PrintTo(const RewriteCase& rewrite, std::ostream* out) { *out << rewrite.name; }

// The value added is the address just after the four displacement bytes. In `call_through_memory`
// the range starts at 0x401000 and the form is six bytes long, so 0x10 + 0x401006 = 0x401016,
// stored little-endian as 16 10 40 00. Sums keep their low 32 bits: 0x01000000 + 0x1FFFFFFF7 =
// 0x200FFFFF7 becomes F7 FF FF 00.
const RewriteCase kRewriteCases[] = {
    // lea rax, [rip - 7]: the instruction's own address.
    {"address_of_itself", "48 8D 05 F9 FF FF FF", {0, 7, 0x401000}, "48 8D 05 00 10 40 00"},
    {"load_with_rex_r", "4C 8B 0D 00 00 00 00", {0, 7, 0x10}, "4C 8B 0D 17 00 00 00"},
    {"call_through_memory", "FF 15 10 00 00 00", {0, 6, 0x401000}, "FF 15 16 10 40 00"},
    {"jump_through_memory", "FF 25 FA FF FF FF", {0, 6, 0x1000}, "FF 25 00 10 00 00"},
    // cmp dword [rip + 0x10], 0: the address is the immediate's.
    {"compare_with_memory", "83 3D 10 00 00 00 00", {0, 7, 0x1000}, "83 3D 16 10 00 00 00"},
    {"address_kept_to_32_bits", "48 8B 05 00 00 00 01", {0, 7, 0x1FFFFFFF0}, "48 8B 05 F7 FF FF 00"},
    {"offset_within_the_range", "90 90 48 8D 05 00 00 00 00", {2, 7, 0x2000}, "90 90 48 8D 05 07 20 00 00"},
    {"load_without_prefix", "8B 05 01 00 00 00", {0, 6, 0x1000}, ""},
    {"relative_calls_jumps_stores_and_other_forms",
     "E8 01 00 00 00 E9 02 00 00 00 0F 84 03 00 00 00 48 89 05 04 00 00 00 48 8B 45 08 FF 14 25 00 00 00 00 "
     "83 05 01 00 00 00 02 48 83 3C 25 00 00 00 00 01",
     {0, 50, 0x1000},
     ""},
    {"prefix_outside_the_range", "48 8B 05 00 00 00 00", {1, 6, 0x1000}, ""},
    {"cut_by_the_range_end", "FF 25 00 00 00 00", {0, 5, 0x1000}, ""},
    {"outside_every_range", "48 8B 05 00 00 00 00 90", {7, 1, 0x1000}, ""},
    // Inside the displacement the scan would find a load if it looked.
    {"scan_resumes_after_a_displacement", "FF 25 48 8B 05 00 00 00 00 00", {0, 10, 0}, "FF 25 4E 8B 05 00 00 00 00 00"},
    // The displacement's last byte, 48 before and 58 after, is no prefix.
    {"rewritten_byte_is_no_prefix",
     "FF 15 00 00 00 48 8B 05 00 00 00 00",
     {0, 12, 0x10000000},
     "FF 15 06 00 00 58 8B 05 00 00 00 00"},
};

class Rewrites : public ::testing::TestWithParam<RewriteCase> {};

// Both decoders start from the table's expected bytes, not from the encoder's output, so an
// encoder error cannot hide a matching decoder error. Cases with nothing to rewrite also pass
// through the decoders, which must leave them alone.
TEST_P(Rewrites, EncodeAsShownAndBack) {
  const Bytes original = hex(GetParam().original);
  const Bytes expected = GetParam().expected.empty() ? original : hex(GetParam().expected);
  const CodeRanges ranges = ranges_for({GetParam().range}, original.size());
  EXPECT_EQ(encoded(original, ranges), expected);
  Bytes back = expected;
  decode_x86_code(back, ranges);
  EXPECT_EQ(back, original);
  EXPECT_EQ(stream_decoded(expected, ranges, {}), original);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, Rewrites, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return info.param.name; });

// Code dense with the bytes the scan looks for, so that forms overlap,
// follow each other and straddle the ranges' ends.
Bytes dense_code(std::size_t count, std::uint32_t seed) {
  static constexpr std::uint8_t kAlphabet[] = {0x8B, 0x8D, 0xFF, 0x83, 0x05, 0x15, 0x25,
                                               0x3D, 0x0D, 0x48, 0x4C, 0x40, 0x00, 0x90};
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) {
    // Two of the 16 picks fall past the 14 listed bytes and give an arbitrary byte, so about one
    // byte in eight is drawn from the full range.
    const auto pick = random() % (std::size(kAlphabet) + 2);
    byte = pick < std::size(kAlphabet) ? kAlphabet[pick] : static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// Up to four ranges over a file of `size` bytes, at random addresses.
CodeRanges random_ranges(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> cuts;
  // The modulus is `size + 1` so that a cut can also fall at the very end of the file.
  for (int i = 0; i < 8; ++i) cuts.push_back(random() % (size + 1));
  std::ranges::sort(cuts);
  std::vector<CodeRange> ranges;
  // Sorted cuts are taken in pairs, which makes the ranges ascending and disjoint, though they may
  // touch: cuts 0, 40, 40, 90 give 0 to 40 and 40 to 90. A pair of equal cuts would be an empty
  // range and is dropped.
  for (std::size_t i = 0; i + 1 < cuts.size(); i += 2) {
    if (cuts[i + 1] > cuts[i]) ranges.push_back({cuts[i], cuts[i + 1] - cuts[i], random()});
  }
  return ranges_for(ranges, size);
}

// The rewrite as a scan that tests every position of a range in turn: the
// positions the fast scan skips must be ones this one passes over too.
Bytes encoded_a_byte_at_a_time(Bytes bytes, const CodeRanges& ranges) {
  for (const CodeRange& range : ranges.ranges()) {
    const std::uint64_t end = range.offset + range.size;
    std::uint64_t rewritten_end = 0;
    // A form is tested only if its opcode, ModRM byte and four displacement bytes all lie within
    // the range.
    for (std::uint64_t at = range.offset; at + X86CodeScan::kFormSize <= end;) {
      const std::uint8_t opcode = bytes[at];
      const std::uint8_t modrm = bytes[at + 1];
      // A REX prefix (0x40 to 0x4F) counts only if it lies in this range and is not the last byte
      // of a displacement just rewritten. That byte differs before and after encoding, so relying
      // on it would make encoder and decoder recognise different forms.
      const bool prefixed = at > range.offset && at > rewritten_end && (bytes[at - 1] & 0xF0) == 0x40;
      // The mask drops the register field and keeps mod 00 with r/m 101, which is RIP-relative
      // addressing in 64-bit code. 0x0D & 0xC7 gives 0x05, so a load into another register matches
      // as well.
      const bool load = (opcode == 0x8B || opcode == 0x8D) && (modrm & 0xC7) == 0x05 && prefixed;
      const bool through_memory = opcode == 0xFF && (modrm == 0x15 || modrm == 0x25);
      const bool compare = opcode == 0x83 && modrm == 0x3D;
      if (!load && !through_memory && !compare) {
        ++at;
        continue;
      }
      // Moving on first makes `at` the position after the displacement, which the address sum
      // below needs, and keeps the scan from looking for forms inside the displacement.
      at += X86CodeScan::kFormSize;
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at - 4 + i]} << (8 * i);
      // Unsigned arithmetic wraps modulo 2^32, so a decoder can subtract the same amount and
      // recover the displacement exactly.
      value += static_cast<std::uint32_t>(range.address + (at - range.offset));
      for (int i = 0; i < 4; ++i) bytes[at - 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
      rewritten_end = at;
    }
  }
  return bytes;
}

TEST(X86CodeTransform, DenseCodeRoundTrips) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const Bytes original = dense_code(600, seed);
    const CodeRanges ranges = random_ranges(original.size(), seed);
    const Bytes rewritten = encoded(original, ranges);
    ASSERT_EQ(rewritten, encoded_a_byte_at_a_time(original, ranges)) << "seed " << seed;
    Bytes back = rewritten;
    decode_x86_code(back, ranges);
    ASSERT_EQ(back, original) << "seed " << seed;
    // The first cuts make pieces shorter than a form, and the last leaves five bytes, one too few
    // to hold one.
    ASSERT_EQ(stream_decoded(rewritten, ranges, {1, 7, 8, 9, 300, 301, 595}), original) << "seed " << seed;
  }
}

// Every split into two pieces, and every even piece size, decodes alike.
TEST(X86CodeTransform, EveryChunkingDecodesAlike) {
  const Bytes original = dense_code(300, 99);
  // The ranges leave gaps before, between and after them. The second address lies so close to 2^32
  // that any displacement of 0x100 or more, read as unsigned, wraps.
  const CodeRanges ranges = ranges_for({{3, 140, 0x401000}, {150, 149, 0xFFFFFF00}}, original.size());
  const Bytes rewritten = encoded(original, ranges);
  // Without a rewritten form the loops below would pass without testing anything.
  ASSERT_NE(rewritten, original);
  for (std::size_t cut = 0; cut <= original.size(); ++cut) {
    ASSERT_EQ(stream_decoded(rewritten, ranges, {cut}), original) << "cut at " << cut;
  }
  for (std::size_t piece = 1; piece <= 40; ++piece) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < original.size(); at += piece) cuts.push_back(at);
    ASSERT_EQ(stream_decoded(rewritten, ranges, cuts), original) << "pieces of " << piece;
  }
}

// Every byte of `old` through views from the start, as many as each gives;
// the first failure instead, after the bytes before it.
IoResult<Bytes> viewed_in_order(OldBytes& old) {
  Bytes bytes;
  while (bytes.size() < old.size()) {
    BD_TRY(piece, old.view(bytes.size(), static_cast<std::size_t>(old.size() - bytes.size())));
    // An empty view would add nothing to `bytes` and the loop would never end.
    if (piece->empty()) return std::unexpected(other_error("an empty view"));
    bytes.insert(bytes.end(), piece->begin(), piece->end());
  }
  return bytes;
}

// The old bytes rewritten ahead of the applier, in steps of any size
// (forms straddle them), read back as the whole file rewritten at once.
TEST(X86CodeTransform, RewrittenAheadInStepsAsAtOnce) {
  // The small steps lie below, at and just above the six bytes of a form; the largest exceeds the
  // 4000-byte input.
  for (const std::size_t step :
       {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{613}, std::size_t{1} << 20}) {
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
      const Bytes original = dense_code(4000, seed);
      const CodeRanges ranges = random_ranges(original.size(), seed);
      SpanOldBytes old(original);
      RewrittenOld rewritten(old, ranges, nullptr, step);
      ASSERT_TRUE(rewritten.start());
      // A request for no bytes must be answered with an error, not with an empty view.
      EXPECT_EQ(rewritten.view(0, 0).error().kind, IoErrorKind::unexpected_end) << "an empty range";
      const auto bytes = viewed_in_order(rewritten);
      ASSERT_TRUE(bytes) << bytes.error().text;
      ASSERT_EQ(*bytes, encoded(original, ranges)) << "steps of " << step << ", seed " << seed;
    }
  }
}

// Old bytes whose reads fail from an offset on, as a file cut short does.
class FailingOldBytes final : public OldBytes {
 public:
  FailingOldBytes(std::span<const std::uint8_t> bytes, std::uint64_t fails_at) : bytes_(bytes), fails_at_(fails_at) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  IoResult<std::span<const std::uint8_t>> view(std::uint64_t offset, std::size_t most) noexcept override {
    // A view that crosses the limit fails as a whole and is not shortened: with a limit of 650,
    // 100 bytes from 550 succeed and 100 bytes from 600 fail.
    if (offset + most > fails_at_) return std::unexpected(other_error("the old file changed"));
    return bytes_.subspan(static_cast<std::size_t>(offset), most);
  }

 private:
  // Not owned, so the bytes must outlive this object.
  std::span<const std::uint8_t> bytes_;
  std::uint64_t fails_at_;
};

TEST(X86CodeTransform, ARewriteThatStopsShortFailsTheViewsPastIt) {
  const Bytes original = dense_code(1000, 5);
  const CodeRanges ranges = ranges_for({{0, original.size(), 0x401000}}, original.size());
  FailingOldBytes old(original, 650);
  RewrittenOld rewritten(old, ranges, nullptr, 100);
  // Starting succeeds even though the old bytes cannot be read to their end; the failure reaches
  // the reader through a later view.
  ASSERT_TRUE(rewritten.start());
  const auto bytes = viewed_in_order(rewritten);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "the old file changed");
  const auto early = rewritten.view(0, 500);
  ASSERT_TRUE(early) << "the steps before the failure stay readable";
  const Bytes expected = encoded(original, ranges);
  // A view may hold fewer bytes than requested, so only as many as it returned are compared.
  EXPECT_TRUE(std::ranges::equal(*early, std::span(expected).first(early->size())));

  TaskControl cancelled;
  // Cancelled before the start, so even the first byte must report the cancellation.
  cancelled.cancel();
  SpanOldBytes whole(original);
  RewrittenOld stopped(whole, ranges, &cancelled, 100);
  ASSERT_TRUE(stopped.start());
  const auto view = stopped.view(0, 1);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, IoErrorKind::cancelled);
}

TEST(X86CodeTransform, ParametersReadBackWhole) {
  const X86TransformParameters parameters{ranges_for({{0x10, 0x20, 0x401010}}, 0x100),
                                          ranges_for({{0x10, 0x30, 0x401010}, {0x80, 4, 0}}, 0x90)};
  ByteBuffer buffer;
  ASSERT_TRUE(append_x86_parameters(buffer, parameters));
  const Bytes bytes(buffer.bytes().begin(), buffer.bytes().end());
  EXPECT_EQ(read_x86_parameters(bytes, 0x100, 0x90), parameters);
  // The last new range ends at 0x80 + 4 = 0x84, one byte beyond this size. The old range below
  // ends at 0x30, again one beyond the 0x2F given.
  EXPECT_FALSE(read_x86_parameters(bytes, 0x100, 0x83)) << "the new ranges checked against the new size";
  EXPECT_FALSE(read_x86_parameters(bytes, 0x2F, 0x90)) << "the old ranges checked against the old size";
  EXPECT_FALSE(read_x86_parameters(support::joined(bytes, Bytes{0}), 0x100, 0x90)) << "a byte after them";
  EXPECT_FALSE(read_x86_parameters(std::span(bytes).first(bytes.size() - 1), 0x100, 0x90)) << "cut short";
}

TEST(X86CodeTransform, AFailedWriteIsPassedOn) {
  support::FailingSink out(0, other_error("disk full"));
  // With no ranges there is nothing to rewrite, so the error that comes back must be the sink's
  // own.
  X86DecodingSink decoder(CodeRanges(), out);
  const Bytes bytes(100, 0x90);
  const auto written = decoder.write_all(bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "disk full");
}

Bytes whole_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  Bytes bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A short read gives an empty result, like a file that cannot be opened, instead of a buffer
  // with a tail of zeros. The caller takes empty as a reason to skip.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return {};
  return bytes;
}

const std::filesystem::path kExecutables =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "executables";

struct RealExecutable {
  std::string name;
  std::filesystem::path path;
};

void PrintTo(const RealExecutable& executable, std::ostream* out) { *out << executable.name; }

// Real builds, each rewritten and streamed back: this test program, the
// Node.js executable, and the small fixtures (an ELF and a PE file).
class RealExecutables : public ::testing::TestWithParam<RealExecutable> {};

TEST_P(RealExecutables, RoundTrip) {
  const Bytes original = whole_file(GetParam().path);
  if (original.empty()) GTEST_SKIP() << GetParam().path << " cannot be read";
  const ExecutableCode code = find_executable_code(original);
  ASSERT_EQ(code.machine, CodeMachine::x86_64);
  const Bytes rewritten = encoded(original, code.ranges);
  EXPECT_FALSE(rewritten == original) << "nothing rewritten";
  EXPECT_TRUE(rewritten == encoded_a_byte_at_a_time(original, code.ranges));
  Bytes back = rewritten;
  decode_x86_code(back, code.ranges);
  EXPECT_TRUE(back == original);
  std::vector<std::size_t> cuts;
  // Pieces one byte longer than 64 KiB move each cut one byte further from a 64 KiB boundary than
  // the cut before.
  for (std::size_t at = 65537; at < original.size(); at += 65537) cuts.push_back(at);
  EXPECT_TRUE(stream_decoded(rewritten, code.ranges, cuts) == original);
}

std::vector<RealExecutable> real_executables() {
  std::vector<RealExecutable> executables = {{"this_test", "/proc/self/exe"},
                                             {"small_elf", kExecutables / "small.elf"},
                                             {"small_pe", kExecutables / "small.exe"}};
#ifdef BINDELTA_TEST_NODE
  // Added only when the build defines the path; an unreadable file is skipped later, in the test
  // itself.
  executables.push_back({"node", BINDELTA_TEST_NODE});
#endif
  return executables;
}

INSTANTIATE_TEST_SUITE_P(Builds, RealExecutables, ::testing::ValuesIn(real_executables()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace bindelta
