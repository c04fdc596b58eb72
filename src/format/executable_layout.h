// Where the machine code of an executable file lies: the file ranges of
// its code, each with the virtual address it is loaded at, read from the
// headers of an ELF64 or PE32+ file for x86-64. A code transform works on
// these ranges; a patch records them, so that its reader never parses a
// header of the file it rebuilds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/errors.h"

namespace bindelta {

// Bytes [offset, offset + size) of a file, loaded at virtual address
// `address` (the address of the byte at `offset`).
struct CodeRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t address = 0;

  friend bool operator==(const CodeRange&, const CodeRange&) = default;
};

// More code ranges than this make a file's layout malformed and a patch's
// record of them damaged. Real executables have a handful.
inline constexpr std::size_t kMaxCodeRanges = 128;

// Code ranges that hold together: each non-empty, in ascending order of
// offset, none overlapping another, all within the file they describe, at
// most kMaxCodeRanges. Held without allocation.
class CodeRanges {
 public:
  CodeRanges() = default;

  // The ranges as given when they hold together for a file of `file_size`
  // bytes; invalid_data otherwise.
  [[nodiscard]] static IoResult<CodeRanges> make(std::span<const CodeRange> ranges, std::uint64_t file_size) noexcept;

  [[nodiscard]] std::span<const CodeRange> ranges() const noexcept { return {ranges_.data(), count_}; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

  friend bool operator==(const CodeRanges& a, const CodeRanges& b) noexcept;

 private:
  std::array<CodeRange, kMaxCodeRanges> ranges_{};
  std::size_t count_ = 0;
};

// The record of code ranges that a patch keeps: their number (one byte),
// then each range's offset, size and address, 8 bytes little-endian each.
inline constexpr std::size_t kCodeRangeRecordSize = 24;
inline constexpr std::size_t kMaxCodeRangesRecordSize = 1 + kMaxCodeRanges * kCodeRangeRecordSize;
[[nodiscard]] IoStatus append_code_ranges(ByteBuffer& out, const CodeRanges& ranges) noexcept;
// Reads a record from the front of `bytes` and moves `bytes` past it;
// invalid_data when the record is cut short or its ranges do not hold
// together for a file of `file_size` bytes.
[[nodiscard]] IoResult<CodeRanges> read_code_ranges(std::span<const std::uint8_t>& bytes,
                                                    std::uint64_t file_size) noexcept;

// The instruction set of the code a file holds, as far as a transform
// cares.
enum class CodeMachine : std::uint8_t {
  none,    // no code a transform knows, or a header that does not hold together
  x86_64,  // ELF64 little-endian with e_machine 62, or PE32+ with machine 0x8664
};

struct ExecutableCode {
  CodeMachine machine = CodeMachine::none;
  CodeRanges ranges;
};

// The code of a whole file: for ELF64 x86-64, the file ranges of the
// PT_LOAD segments with PF_X; for PE32+ x86-64, the raw data of the
// sections marked as code or executable. The file's headers (the ELF header
// and program header table, the PE headers up to the end of the section
// table) are never part of a range; overlapping ranges are cut so that each
// byte belongs to the first. Any other file, and any header that points
// outside the file or does not hold together, gives machine `none` and no
// ranges: never a read outside `file`.
[[nodiscard]] ExecutableCode find_executable_code(std::span<const std::uint8_t> file) noexcept;

}  // namespace bindelta
