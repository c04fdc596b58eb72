/*
 * Finds the x86-64 code ranges of an ELF64 or PE32+ file, and writes and reads the record of such
 * ranges. find_executable_code picks the format; elf_code or pe_code then reads the headers
 * through FileView, collects ranges in a RangeList and cuts the headers out of them. Only after
 * the cuts does code_of sort and trim the list. Ranges from headers and ranges from a record both
 * end in CodeRanges::make, which enforces the rules of a valid set.
 */
#include "format/executable_layout.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace bindelta {
namespace {

// Every header field is read through here: a field that does not lie
// wholly inside the file reads as nothing, so no header can lead a read
// outside it.
class FileView {
 public:
  explicit FileView(std::span<const std::uint8_t> file) noexcept : file_(file) {}

  [[nodiscard]] std::uint64_t size() const noexcept { return file_.size(); }

  // The little-endian field of `width` bytes at `offset`.
  [[nodiscard]] std::optional<std::uint64_t> field(std::uint64_t offset, unsigned width) const noexcept {
    // The offset is tested first so that the subtraction cannot wrap, and no sum of offset and
    // width is formed that could overflow. In a 10-byte file, 4 bytes at offset 8 read as nothing,
    // since only 2 are left.
    if (offset > file_.size() || width > file_.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{file_[offset + i]} << (8 * i);
    return value;
  }

  // A zero length is held even at the very end of the file, so an empty section or segment there
  // is accepted.
  [[nodiscard]] bool holds(std::uint64_t offset, std::uint64_t length) const noexcept {
    return offset <= file_.size() && length <= file_.size() - offset;
  }

 private:
  // A view only: the file's bytes must outlive it.
  std::span<const std::uint8_t> file_;
};

// The ranges found so far, before they are put in order; full means the
// layout has more code ranges than a patch may record.
class RangeList {
 public:
  // An empty range succeeds without taking a slot; false means that all slots are taken.
  [[nodiscard]] bool add(CodeRange range) noexcept {
    if (range.size == 0) return true;
    if (count_ == ranges_.size()) return false;
    ranges_[count_++] = range;
    return true;
  }

  // Removes [begin, end) of the file from every range, splitting a range
  // around it where it falls inside.
  [[nodiscard]] bool remove(std::uint64_t begin, std::uint64_t end) noexcept {
    // The count is fixed before the loop because add appends the tail pieces; they start at `end`,
    // so they need no second look.
    const std::size_t before = count_;
    for (std::size_t i = 0; i < before; ++i) {
      // A copy, since the slot is shortened below while the tail is still computed from the
      // original values.
      const CodeRange range = ranges_[i];
      const std::uint64_t range_end = range.offset + range.size;
      if (end <= range.offset || begin >= range_end) continue;
      // The part before the cut stays in its slot, with size 0 if there is none, and the tail
      // takes a new slot. Removing [0, 64) from offset 0, size 100, address 0x1000 leaves an empty
      // slot and a range at offset 64, size 36, address 0x1040. A full list can therefore fail
      // here even though the code shrinks.
      ranges_[i].size = begin > range.offset ? begin - range.offset : 0;
      if (end < range_end && !add({end, range_end - end, range.address + (end - range.offset)})) return false;
    }
    return true;
  }

  // In ascending order of offset, each byte left to the first range that
  // holds it, empty ranges dropped.
  [[nodiscard]] CodeRanges ordered(std::uint64_t file_size) noexcept {
    // Size and address break ties, so the result does not depend on the order of the headers.
    std::sort(ranges_.begin(), ranges_.begin() + count_, [](const CodeRange& a, const CodeRange& b) {
      return std::tie(a.offset, a.size, a.address) < std::tie(b.offset, b.size, b.address);
    });
    std::size_t kept = 0;
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      CodeRange range = ranges_[i];
      const std::uint64_t range_end = range.offset + range.size;
      if (range.size == 0 || range_end <= covered) continue;
      // The front that an earlier range already covers is cut, and the address moves with the
      // offset. After [0, 100), a range at offset 50 of size 100 becomes offset 100, size 50,
      // address 50 higher.
      if (range.offset < covered) {
        range.address += covered - range.offset;
        range.size = range_end - covered;
        range.offset = covered;
      }
      // `kept` never passes `i`, so writing in place overwrites no range still to be read.
      ranges_[kept++] = range;
      covered = range_end;
    }
    auto made = CodeRanges::make({ranges_.data(), kept}, file_size);
    return made ? *made : CodeRanges();
  }

 private:
  std::array<CodeRange, kMaxCodeRanges> ranges_{};
  std::size_t count_ = 0;
};

ExecutableCode code_of(RangeList& list, std::uint64_t file_size) noexcept {
  // A file without any code range left reports no machine, so x86_64 comes with at least one
  // range.
  CodeRanges ranges = list.ordered(file_size);
  if (ranges.empty()) return {};
  return {CodeMachine::x86_64, ranges};
}

constexpr std::uint64_t kElfMachineX86_64 = 62;
constexpr std::uint64_t kElf64HeaderSize = 64;
constexpr std::uint64_t kElf64ProgramHeaderSize = 56;
constexpr std::uint64_t kProgramHeadersInSection = 0xFFFF;  // PN_XNUM
constexpr std::uint64_t kLoadSegment = 1;                   // PT_LOAD
constexpr std::uint64_t kExecutableSegment = 1;             // PF_X

// A field beyond the end compares unequal to every value, so a file too short for these headers
// simply does not match.
bool is_elf64_x86_64(const FileView& file) noexcept {
  // "\x7F" "ELF", class 64-bit, little-endian data.
  return file.field(0, 4) == 0x464C457Fu && file.field(4, 1) == 2u && file.field(5, 1) == 1u &&
         file.field(18, 2) == kElfMachineX86_64;
}

ExecutableCode elf_code(const FileView& file) noexcept {
  const auto table = file.field(32, 8);
  const auto header_size = file.field(52, 2);
  const auto entry_size = file.field(54, 2);
  const auto count = file.field(56, 2);
  if (!table || !header_size || !entry_size || !count) return {};
  // Larger entries are accepted, since the loop steps by the file's own entry size. The special
  // count means the real one is stored in a section header, which is not consulted here.
  if (*entry_size < kElf64ProgramHeaderSize || *count == kProgramHeadersInSection) return {};
  // Both factors are 16-bit fields, so the product cannot overflow.
  const std::uint64_t table_size = *entry_size * *count;
  if (!file.holds(*table, table_size)) return {};
  RangeList list;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t entry = *table + i * *entry_size;
    const auto type = file.field(entry, 4);
    const auto flags = file.field(entry + 4, 4);
    const auto offset = file.field(entry + 8, 8);
    const auto address = file.field(entry + 16, 8);
    // This is the segment's size in the file, not in memory, so zero-filled memory past the file
    // data is not counted.
    const auto size = file.field(entry + 32, 8);
    if (!type || !flags || !offset || !address || !size) return {};
    if (*type != kLoadSegment || (*flags & kExecutableSegment) == 0) continue;
    // One bad segment rejects the whole file rather than being skipped.
    if (!file.holds(*offset, *size) || !list.add({*offset, *size, *address})) return {};
  }
  // A header size below 64 still removes the full 64 bytes.
  const std::uint64_t headers_end = std::max(*header_size, kElf64HeaderSize);
  // The program header table can lie anywhere in the file, so it needs a cut of its own.
  if (!list.remove(0, headers_end) || !list.remove(*table, *table + table_size)) return {};
  return code_of(list, file.size());
}

constexpr std::uint64_t kPeMachineX86_64 = 0x8664;
constexpr std::uint64_t kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kCodeSection = 0x20;              // IMAGE_SCN_CNT_CODE
constexpr std::uint64_t kExecutableSection = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

// The offset of the "PE\0\0" signature of a PE32+ x86-64 file.
std::optional<std::uint64_t> pe32_plus_x86_64(const FileView& file) noexcept {
  if (file.field(0, 2) != 0x5A4Du) return std::nullopt;  // "MZ"
  // A 32-bit value, so the small offsets added to it in 64 bits cannot overflow.
  const auto signature = file.field(0x3C, 4);
  if (!signature || file.field(*signature, 4) != 0x4550u) return std::nullopt;  // "PE\0\0"
  if (file.field(*signature + 4, 2) != kPeMachineX86_64) return std::nullopt;
  if (file.field(*signature + 24, 2) != kPe32PlusMagic) return std::nullopt;
  return signature;
}

ExecutableCode pe_code(const FileView& file, std::uint64_t signature) noexcept {
  const auto count = file.field(signature + 6, 2);
  const auto optional_size = file.field(signature + 20, 2);
  // The signature takes 4 bytes and the COFF header 20. With the signature at 128, an optional
  // header of 240 bytes and 5 sections, the table starts at 392 and ends at 592.
  const std::uint64_t optional_header = signature + 24;
  const auto image_base = file.field(optional_header + 24, 8);
  if (!count || !optional_size || !image_base) return {};
  const std::uint64_t table = optional_header + *optional_size;
  const std::uint64_t table_size = *count * kSectionHeaderSize;
  if (!file.holds(table, table_size)) return {};
  RangeList list;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t entry = table + i * kSectionHeaderSize;
    const auto address = file.field(entry + 12, 4);
    // The size of the raw data in the file, which may include alignment padding.
    const auto size = file.field(entry + 16, 4);
    const auto offset = file.field(entry + 20, 4);
    const auto characteristics = file.field(entry + 36, 4);
    if (!address || !size || !offset || !characteristics) return {};
    if ((*characteristics & (kCodeSection | kExecutableSection)) == 0) continue;
    // Section addresses are relative to the image base: 0x140000000 and 0x1000 give 0x140001000.
    if (!file.holds(*offset, *size) || !list.add({*offset, *size, *image_base + *address})) return {};
  }
  // A single cut is enough, because all the headers lie before the end of the section table.
  if (!list.remove(0, table + table_size)) return {};
  return code_of(list, file.size());
}

}  // namespace

IoResult<CodeRanges> CodeRanges::make(std::span<const CodeRange> ranges, std::uint64_t file_size) noexcept {
  if (ranges.size() > kMaxCodeRanges) return std::unexpected(invalid_data_error());
  CodeRanges made;
  std::uint64_t covered = 0;
  for (const CodeRange& range : ranges) {
    // Ranges may touch but not overlap: sizes 10 and 5 at offsets 0 and 10 pass for a 15-byte
    // file, while a second offset of 9 fails. Nothing is sorted here, so the caller must supply
    // ascending order.
    if (range.size == 0 || range.offset < covered || range.offset > file_size ||
        range.size > file_size - range.offset) {
      return std::unexpected(invalid_data_error());
    }
    covered = range.offset + range.size;
    made.ranges_[made.count_++] = range;
  }
  return made;
}

IoStatus append_code_ranges(ByteBuffer& out, const CodeRanges& ranges) noexcept {
  std::array<std::uint8_t, kMaxCodeRangesRecordSize> record{};
  // The count fits one byte because a CodeRanges holds at most 128.
  record[0] = static_cast<std::uint8_t>(ranges.ranges().size());
  std::uint8_t* field = record.data() + 1;
  for (const CodeRange& range : ranges.ranges()) {
    for (const std::uint64_t value : {range.offset, range.size, range.address}) {
      for (int i = 0; i < 8; ++i) *field++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  // Only the filled part is appended: 49 bytes for two ranges.
  return out.append(std::span(record.data(), field));
}

IoResult<CodeRanges> read_code_ranges(std::span<const std::uint8_t>& bytes, std::uint64_t file_size) noexcept {
  const FileView view(bytes);
  const auto count = view.field(0, 1);
  // This check covers the whole record, which is why the fields below are dereferenced without
  // tests of their own.
  if (!count || *count > kMaxCodeRanges || !view.holds(1, *count * kCodeRangeRecordSize)) {
    return std::unexpected(invalid_data_error());
  }
  std::array<CodeRange, kMaxCodeRanges> ranges{};
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = 1 + i * kCodeRangeRecordSize;
    ranges[i] = {*view.field(at, 8), *view.field(at + 8, 8), *view.field(at + 16, 8)};
  }
  BD_TRY(made, CodeRanges::make({ranges.data(), *count}, file_size));
  // Moved last, so a refused record leaves `bytes` where it was.
  bytes = bytes.subspan(1 + *count * kCodeRangeRecordSize);
  return *made;
}

bool operator==(const CodeRanges& a, const CodeRanges& b) noexcept {
  // Only the slots in use are compared, in order.
  return std::ranges::equal(a.ranges(), b.ranges());
}

ExecutableCode find_executable_code(std::span<const std::uint8_t> file) noexcept {
  const FileView view(file);
  if (is_elf64_x86_64(view)) return elf_code(view);
  if (const auto signature = pe32_plus_x86_64(view)) return pe_code(view, *signature);
  return {};
}

}  // namespace bindelta
