// A reversible rewrite of x86-64 machine code that makes two builds of one
// program more alike: the 32-bit displacement of each RIP-relative load or
// address (8B or 8D with a ModRM byte of mod 00, r/m 101, after a REX
// prefix 40-4F), of each indirect call or jump through memory (FF 15,
// FF 25) and of each compare of a word in memory with a small constant
// (83 3D, as Go's code tests its write barrier flag) becomes the absolute
// address it reaches, truncated to 32 bits. Code that moved between the
// builds but still reaches the same data then reads the same. Which forms,
// and why loads and addresses need the prefix (without it they are as
// likely to be data that looks like one): bench/NOTES.md. Relative calls
// and jumps (E8, E9, Jcc) stay as they are: they mostly reach nearby code,
// and rewritten they made patches whose streams are compressed apart
// larger.
//
// A displacement d whose last byte is at virtual address a - 1 becomes
// d + a mod 2^32 (a is where the instruction ends, but for the compare's
// immediate byte), a bijection for each position, so the rewrite needs no
// side data. Both directions visit the same positions: the scan decides on
// the bytes before a displacement (the prefix, the opcode and the ModRM
// byte), which the rewrite never changes, and after a rewritten
// displacement goes on past it. Only bytes inside the code ranges
// (executable_layout.h) are looked at, and only forms wholly inside one
// range are rewritten (a compare's immediate byte may lie past it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/buffers.h"
#include "base/byte_streams.h"
#include "base/errors.h"
#include "format/executable_layout.h"

namespace bindelta {

enum class CodeDirection : std::uint8_t { encode, decode };

// The scan over a file's bytes, given a piece at a time in file order,
// each piece starting where the last one's final bytes ended.
class X86CodeScan {
 public:
  // The bytes of a form up to the end of its displacement: opcode, ModRM
  // and the displacement.
  static constexpr std::size_t kFormSize = 6;

  X86CodeScan(const CodeRanges& ranges, CodeDirection direction) noexcept : ranges_(ranges), direction_(direction) {}

  // Rewrites, in place, the displacements that lie in `bytes`, which start
  // at file offset position(), and returns how many leading bytes are
  // final. The others (fewer than kFormSize) may begin an instruction that
  // continues past the piece: they must be given again at the start of the
  // next piece. With `at_end` the file ends with the piece, and all its
  // bytes are final.
  [[nodiscard]] std::size_t convert(std::span<std::uint8_t> bytes, bool at_end) noexcept;

  // The file offset of the first byte not yet final.
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

 private:
  // Scans [at, stop) of the range `range`, the piece starting at file
  // offset `base`; returns where it stopped.
  std::uint64_t scan_range(std::span<std::uint8_t> bytes, std::uint64_t base, std::uint64_t at, bool at_end,
                           const CodeRange& range) noexcept;
  [[nodiscard]] bool takes_prefix(std::uint8_t byte, std::uint64_t offset, const CodeRange& range) const noexcept;

  CodeRanges ranges_;
  CodeDirection direction_;
  std::size_t range_ = 0;
  std::uint64_t position_ = 0;
  // The end of the last displacement rewritten: bytes before it may have
  // changed and never decide anything.
  std::uint64_t rewritten_end_ = 0;
  // The final byte just before position(), for a piece that starts on an
  // instruction.
  std::uint8_t previous_byte_ = 0;
};

// What a patch records for the transform, so that its reader never parses
// a header: the code ranges of the old file, then those of the new, as two
// records of executable_layout.h.
struct X86TransformParameters {
  CodeRanges old_code;
  CodeRanges new_code;

  friend bool operator==(const X86TransformParameters&, const X86TransformParameters&) = default;
};

inline constexpr std::size_t kMaxX86ParametersSize = 2 * kMaxCodeRangesRecordSize;

[[nodiscard]] IoStatus append_x86_parameters(ByteBuffer& out, const X86TransformParameters& parameters) noexcept;
// The parameters that are all of `bytes`, their ranges checked against the
// files' sizes; invalid_data when they are cut short, followed by more
// bytes or do not hold together.
[[nodiscard]] IoResult<X86TransformParameters> read_x86_parameters(std::span<const std::uint8_t> bytes,
                                                                   std::uint64_t old_size,
                                                                   std::uint64_t new_size) noexcept;

// The rewrite of a whole file in place, `file` being all of it.
void encode_x86_code(std::span<std::uint8_t> file, const CodeRanges& ranges) noexcept;
// Its inverse, in place.
void decode_x86_code(std::span<std::uint8_t> file, const CodeRanges& ranges) noexcept;

// The inverse as a stream: takes the rewritten bytes of a file in order, in
// pieces of any size, and writes the original bytes to `out`, the same
// whatever the pieces. Holds back fewer than X86CodeScan::kFormSize bytes
// between pieces; finish() writes them once the file is complete.
class X86DecodingSink final : public ByteSink {
 public:
  X86DecodingSink(const CodeRanges& ranges, ByteSink& out) noexcept : scan_(ranges, CodeDirection::decode), out_(out) {}

  [[nodiscard]] IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override;
  [[nodiscard]] IoStatus finish() noexcept;

 private:
  // Converts the held bytes and `piece` (at most the buffer's room) and
  // writes what is final.
  [[nodiscard]] IoStatus pass_on(std::span<const std::uint8_t> piece, bool at_end) noexcept;

  X86CodeScan scan_;
  ByteSink& out_;
  ByteBuffer buffer_;
  std::array<std::uint8_t, X86CodeScan::kFormSize> held_{};
  std::size_t held_count_ = 0;
};

}  // namespace bindelta
