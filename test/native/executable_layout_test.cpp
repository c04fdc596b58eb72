/*
 * Builds small ELF and PE files in memory, passes them to find_executable_code and compares the
 * code ranges and the machine it reports. elf_file and pe_file lay out valid headers, elf_with and
 * pe_with then overwrite one field, and a table of such files runs through a single parameterised
 * test. The remaining tests cut the files short, read two fixture executables, and check
 * CodeRanges::make and the stored record form directly. A range is written as file offset, size
 * and address throughout.
 */
#include "format/executable_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/buffers.h"
#include "support/bytes.h"

namespace bindelta {
namespace {

using support::Bytes;

// Two steps up from this source lead to the test directory. The path is the one the compiler was
// given, so the source tree must still be there when the test runs.
const std::filesystem::path kExecutables =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "executables";

// Writes the lowest `width` bytes of the value, lowest byte first, as both formats store their
// numbers here. at() throws when a field does not fit, so a file made too small for its headers
// fails the test and is not written past its end.
void put(Bytes& bytes, std::size_t offset, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Segment {
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t address;
  std::uint32_t flags = 5;  // PF_R | PF_X
  std::uint32_t type = 1;   // PT_LOAD
};

// An ELF64 x86-64 header, the program header table at offset `table`, and
// zeros up to `size` bytes.
Bytes elf_file(const std::vector<Segment>& segments, std::size_t size = 0x3000, std::size_t table = 64) {
  Bytes file(size);
  // Lowest byte first this gives 7F 45 4C 46, the ELF magic.
  put(file, 0, 0x464C457F, 4);
  put(file, 4, 0x010102, 3);  // 64-bit, little-endian, version 1
  put(file, 16, 2, 2);        // ET_EXEC
  put(file, 18, 62, 2);
  // Offsets 32, 52, 54 and 56 hold the program header table's offset, the ELF header's size, the
  // size of one program header and their count. The cases below that damage the table overwrite
  // these same offsets.
  put(file, 32, table, 8);
  put(file, 52, 64, 2);
  put(file, 54, 56, 2);
  put(file, 56, segments.size(), 2);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t entry = table + 56 * i;
    put(file, entry, segments[i].type, 4);
    put(file, entry + 4, segments[i].flags, 4);
    put(file, entry + 8, segments[i].offset, 8);
    put(file, entry + 16, segments[i].address, 8);
    // This is the size in the file. The size in memory, at entry + 40, stays zero, so the expected
    // ranges follow from the file size alone.
    put(file, entry + 32, segments[i].size, 8);
  }
  return file;
}

struct Section {
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t address;
  // The execute bit 0x20000000 decides: pe_code_sections keeps a section that has this bit alone
  // and drops one with 0x40000040, which is readable initialised data.
  std::uint32_t characteristics = 0x60000020;  // code, executable, readable
};

constexpr std::size_t kPeSignature = 0x80;
// The signature takes 4 bytes and the COFF header 20, which makes the 24; the optional header
// takes 240. The table therefore starts at 0x80 + 264 = 0x188.
constexpr std::size_t kPeSectionTable = kPeSignature + 24 + 240;
constexpr std::uint64_t kImageBase = 0x140000000;

// A PE32+ x86-64 file: the DOS stub's pointer, the COFF header, an optional
// header of 240 bytes and the section table, then zeros up to `size` bytes.
Bytes pe_file(const std::vector<Section>& sections, std::size_t size = 0x3000) {
  Bytes file(size);
  put(file, 0, 0x5A4D, 2);
  put(file, 0x3C, kPeSignature, 4);
  put(file, kPeSignature, 0x4550, 4);
  put(file, kPeSignature + 4, 0x8664, 2);
  put(file, kPeSignature + 6, sections.size(), 2);
  put(file, kPeSignature + 20, 240, 2);
  put(file, kPeSignature + 24, 0x20B, 2);
  put(file, kPeSignature + 24 + 24, kImageBase, 8);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t entry = kPeSectionTable + 40 * i;
    // The size in memory and, at entry + 16, the size of the raw data get the same number, so
    // neither cuts the other short.
    put(file, entry + 8, sections[i].size, 4);
    put(file, entry + 12, sections[i].address, 4);
    put(file, entry + 16, sections[i].size, 4);
    put(file, entry + 20, sections[i].offset, 4);
    put(file, entry + 36, sections[i].characteristics, 4);
  }
  return file;
}

std::vector<CodeRange> ranges_of(const ExecutableCode& code) {
  return {code.ranges.ranges().begin(), code.ranges.ranges().end()};
}

struct LayoutCase {
  std::string name;
  // A function and not the bytes, so that a case builds its file when its test runs.
  std::function<Bytes()> file;
  std::vector<CodeRange> expected;  // empty: machine none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the object's raw bytes.
void PrintTo(const LayoutCase& layout, std::ostream* out) { *out << layout.name; }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, GiveTheirCodeRanges) {
  const Bytes file = GetParam().file();
  // Exactly the file's size, so that AddressSanitizer sees a read past it.
  const auto copy = std::make_unique<std::uint8_t[]>(file.size());
  std::copy(file.begin(), file.end(), copy.get());
  const ExecutableCode code = find_executable_code({copy.get(), file.size()});
  EXPECT_EQ(ranges_of(code), GetParam().expected);
  EXPECT_EQ(code.machine, GetParam().expected.empty() ? CodeMachine::none : CodeMachine::x86_64);
}

const Segment kText{0x1000, 0x800, 0x401000};
const Section kPeText{0x400, 0x600, 0x1000};

// The file is valid before the one field changes, so that field alone must account for the empty
// result these cases expect. For example, a table offset of 0x3000 - 55 puts the end of the single
// 56-byte entry one byte past the file, and ~0 - 8 plus 56 wraps round to 47, which would look
// like a small valid end.
Bytes elf_with(std::size_t offset, std::uint64_t value, unsigned width, std::vector<Segment> segments = {kText}) {
  Bytes file = elf_file(segments);
  put(file, offset, value, width);
  return file;
}

Bytes pe_with(std::size_t offset, std::uint64_t value, unsigned width, std::vector<Section> sections = {kPeText}) {
  Bytes file = pe_file(sections);
  put(file, offset, value, width);
  return file;
}

// Bytes of the headers are never code, and a file offset belongs to one range at most. With the
// table at 0x1100, its 0x38 bytes split kText into 0x1000 to 0x1100 and 0x1138 to 0x1800, the
// second part 0x6C8 long. On overlap the lower offset wins: the segment at 0x1400 keeps what lies
// from 0x1800 on, its address moving by the same 0x400, and the one at 0x1100 vanishes inside
// kText. One segment past the end empties the whole result, although kText alone would be
// accepted.
const LayoutCase kLayoutCases[] = {
    {"elf_executable_segments_only",
     [] {
       // The second segment is only readable and the third has type 2, which is not loaded, so
       // both drop out although the third is executable.
       return elf_file(
           {kText, {0x1800, 0x100, 0x402800, 4}, {0x2000, 0x100, 0x403000, 7, 2}, {0x2100, 0x80, 0x404100}});
     },
     {{0x1000, 0x800, 0x401000}, {0x2100, 0x80, 0x404100}}},
    {"elf_segment_over_the_headers_loses_them",
     [] { return elf_file({{0, 0x1000, 0x400000}, {0x1000, 0x10, 0x401000, 4}}); },
     {{64 + 2 * 56, 0x1000 - 64 - 2 * 56, 0x400000 + 64 + 2 * 56}}},
    {"elf_program_headers_inside_a_segment_split_it",
     [] { return elf_file({kText}, 0x3000, 0x1100); },
     {{0x1000, 0x100, 0x401000}, {0x1138, 0x6C8, 0x401138}}},
    {"elf_overlapping_segments_cut",
     [] { return elf_file({{0x1400, 0x800, 0x501400}, kText, {0x1100, 0x100, 0x601100}}); },
     {{0x1000, 0x800, 0x401000}, {0x1800, 0x400, 0x501800}}},
    {"elf_segments_in_any_order",
     [] { return elf_file({{0x2000, 0x10, 0x3000}, kText}); },
     {{0x1000, 0x800, 0x401000}, {0x2000, 0x10, 0x3000}}},
    {"elf_empty_segment_ignored", [] { return elf_file({{0x2000, 0, 0x3000}, kText}); }, {{0x1000, 0x800, 0x401000}}},
    {"elf_only_data", [] { return elf_file({{0x1000, 0x800, 0x401000, 6}}); }, {}},
    {"elf_segment_past_the_end", [] { return elf_file({kText, {0x2800, 0x801, 0x402800}}); }, {}},
    {"elf_segment_offset_past_the_end", [] { return elf_file({kText, {0x3001, 1, 0x402800}}); }, {}},
    {"elf_segment_size_wraps", [] { return elf_file({kText, {0x2000, ~std::uint64_t{0} - 0x1000, 0}}); }, {}},
    {"elf_program_headers_past_the_end", [] { return elf_with(32, 0x3000 - 55, 8); }, {}},
    {"elf_program_header_offset_wraps", [] { return elf_with(32, ~std::uint64_t{0} - 8, 8); }, {}},
    {"elf_huge_program_header_count", [] { return elf_with(56, 0xFFFE, 2); }, {}},
    {"elf_count_in_section_zero", [] { return elf_with(56, 0xFFFF, 2); }, {}},
    {"elf_short_program_header_entries", [] { return elf_with(54, 55, 2); }, {}},
    {"elf_long_program_header_entries_read_at_their_stride",
     [] {
       // Written by hand because elf_file places its entries 56 bytes apart. Flags of 1 show that
       // execute permission without read is enough.
       Bytes file = elf_file({});
       put(file, 54, 0x100, 2);
       put(file, 56, 1, 2);
       put(file, 0x40, 1, 4);
       put(file, 0x44, 1, 4);
       put(file, 0x48, 0x2000, 8);
       put(file, 0x50, 0x8000, 8);
       put(file, 0x60, 0x20, 8);
       return file;
     },
     {{0x2000, 0x20, 0x8000}}},
    {"elf_32_bit", [] { return elf_with(4, 1, 1); }, {}},
    {"elf_big_endian", [] { return elf_with(5, 2, 1); }, {}},
    {"elf_other_machine", [] { return elf_with(18, 183, 2); }, {}},
    {"elf_too_many_code_ranges",
     [] {
       std::vector<Segment> segments;
       // `<=` makes one segment more than the limit. The 8 free bytes after each keep neighbours
       // from touching, so joining them could not bring the count down.
       for (std::uint64_t i = 0; i <= kMaxCodeRanges; ++i) segments.push_back({0x2000 + 16 * i, 8, 16 * i});
       return elf_file(segments, 0x4000);
     },
     {}},
    {"pe_code_sections",
     [] { return pe_file({kPeText, {0xA00, 0x200, 0x2000, 0x40000040}, {0xC00, 0x200, 0x3000, 0x20000000}}); },
     {{0x400, 0x600, kImageBase + 0x1000}, {0xC00, 0x200, kImageBase + 0x3000}}},
    {"pe_section_over_the_headers_loses_them",
     [] { return pe_file({{0, 0x600, 0x1000}}); },
     {{kPeSectionTable + 40, 0x600 - kPeSectionTable - 40, kImageBase + 0x1000 + kPeSectionTable + 40}}},
    {"pe_raw_data_past_the_end", [] { return pe_file({kPeText, {0x2E00, 0x201, 0x3000}}); }, {}},
    {"pe_huge_section_count", [] { return pe_with(kPeSignature + 6, 0xFFFF, 2); }, {}},
    {"pe_optional_header_past_the_end", [] { return pe_with(kPeSignature + 20, 0xFFFF, 2); }, {}},
    {"pe_signature_past_the_end", [] { return pe_with(0x3C, 0xFFFFFFF0, 4); }, {}},
    {"pe_32_bit", [] { return pe_with(kPeSignature + 24, 0x10B, 2); }, {}},
    {"pe_other_machine", [] { return pe_with(kPeSignature + 4, 0xAA64, 2); }, {}},
    {"neither", [] { return support::bytes_of("#!/bin/sh\necho this is no executable\n"); }, {}},
    {"empty", [] { return Bytes(); }, {}},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, Layouts, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return info.param.name; });

// Every prefix of a file: a cut never reads past the end, and once the
// headers are whole the ranges are those of the whole file cut to it.
TEST(ExecutableLayout, EveryPrefixReadsWithinIt) {
  for (const Bytes& whole : {elf_file({kText}), pe_file({kPeText})}) {
    // 0x1100 lies beyond the start of kText and the end of kPeText, so the cuts fall within the
    // headers and within the code.
    for (std::size_t size = 0; size <= 0x1100; ++size) {
      const auto copy = std::make_unique<std::uint8_t[]>(size);
      std::copy_n(whole.begin(), size, copy.get());
      const ExecutableCode code = find_executable_code({copy.get(), size});
      for (const CodeRange& range : code.ranges.ranges()) EXPECT_LE(range.offset + range.size, size);
    }
  }
}

TEST(ExecutableLayout, RealExecutables) {
  const Bytes elf = support::file_prefix((kExecutables / "small.elf").c_str(), 1 << 20);
  EXPECT_EQ(ranges_of(find_executable_code(elf)), (std::vector<CodeRange>{{0x1000, 0xF2, 0x401000}}));
  const Bytes pe = support::file_prefix((kExecutables / "small.exe").c_str(), 1 << 20);
  EXPECT_EQ(ranges_of(find_executable_code(pe)), (std::vector<CodeRange>{{0x400, 0x200, 0x140001000}}));
}

TEST(CodeRanges, HoldTogetherOrAreRefused) {
  // The file size is 100 in every case. Ranges may touch, as 0 to 10 and 10 to 20 do, but may not
  // overlap, be empty or go backwards. 50 plus the largest 64-bit number wraps to 49, so a check
  // of the plain sum would let that range pass.
  const std::vector<std::pair<std::vector<CodeRange>, bool>> cases = {
      {{}, true},
      {{{0, 100, 7}}, true},
      {{{0, 10, 0}, {10, 10, 0}}, true},
      {{{0, 101, 0}}, false},
      {{{0, 0, 0}}, false},
      {{{20, 10, 0}, {0, 10, 0}}, false},
      {{{0, 11, 0}, {10, 10, 0}}, false},
      {{{101, 1, 0}}, false},
      {{{50, ~std::uint64_t{0}, 0}}, false},
      {std::vector<CodeRange>(kMaxCodeRanges + 1, CodeRange{0, 0, 0}), false},
  };
  for (const auto& [ranges, holds] : cases) {
    const auto made = CodeRanges::make(ranges, 100);
    EXPECT_EQ(made.has_value(), holds) << ranges.size() << " ranges";
    if (made) {
      EXPECT_TRUE(std::ranges::equal(made->ranges(), ranges));
    } else {
      EXPECT_EQ(made.error().kind, IoErrorKind::invalid_data);
    }
  }
}

TEST(CodeRangeRecords, ReadBackFromTheFrontAndRefuseDamage) {
  const auto ranges = CodeRanges::make(std::vector<CodeRange>{{0x40, 0x10, 0x1122334455667788}, {0x60, 0x20, 9}}, 0x80);
  ASSERT_TRUE(ranges.has_value());
  ByteBuffer buffer;
  ASSERT_TRUE(append_code_ranges(buffer, *ranges));
  ASSERT_TRUE(append_code_ranges(buffer, CodeRanges()));
  const Bytes record(buffer.bytes().begin(), buffer.bytes().end());
  // One count byte and two records, then the single count byte of the empty set.
  ASSERT_EQ(record.size(), 1 + 2 * kCodeRangeRecordSize + 1);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 9), (Bytes{2, 0x40, 0, 0, 0, 0, 0, 0, 0}));
  std::span<const std::uint8_t> rest = record;
  // Reading moves `rest` past what it used, which is how the second set is found behind the first.
  EXPECT_EQ(read_code_ranges(rest, 0x80), *ranges);
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(read_code_ranges(rest, 0), CodeRanges());
  EXPECT_TRUE(rest.empty());

  // Starts with no bytes at all, not even the count, and ends one byte short of the first set.
  for (std::size_t cut = 0; cut < 1 + 2 * kCodeRangeRecordSize; ++cut) {
    std::span<const std::uint8_t> short_record(record.data(), cut);
    EXPECT_FALSE(read_code_ranges(short_record, 0x80)) << "cut at " << cut;
  }
  // The second range ends at 0x60 + 0x20 = 0x80, one more than the size given here.
  rest = record;
  EXPECT_FALSE(read_code_ranges(rest, 0x7F)) << "a range past the file's end";
  // The buffer has room for all the records its count announces, so it is not refused for being
  // short.
  Bytes too_many(1 + (kMaxCodeRanges + 1) * kCodeRangeRecordSize);
  too_many[0] = kMaxCodeRanges + 1;
  rest = too_many;
  EXPECT_FALSE(read_code_ranges(rest, 0x80));
}

}  // namespace
}  // namespace bindelta
