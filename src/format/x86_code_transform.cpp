#include "format/x86_code_transform.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bindelta {
namespace {

// The pieces the decoding sink converts at a time.
constexpr std::size_t kPieceSize = std::size_t{64} << 10;

// The opcodes that begin a rewritten form, by what they ask of the ModRM
// byte after them: a RIP-relative MOV load or LEA (after a REX prefix), an
// indirect CALL or JMP through a RIP-relative pointer, or a CMP of a
// RIP-relative 32-bit word with an 8-bit immediate. A table, as nearly
// every byte of code is none of them.
enum class Opcode : std::uint8_t { other, load, call_or_jump, compare };

constexpr std::array<Opcode, 256> kOpcodes = [] {
  std::array<Opcode, 256> opcodes{};
  opcodes[0x8B] = opcodes[0x8D] = Opcode::load;
  opcodes[0xFF] = Opcode::call_or_jump;
  opcodes[0x83] = Opcode::compare;
  return opcodes;
}();

bool takes_modrm(Opcode opcode, std::uint8_t modrm) noexcept {
  switch (opcode) {
    case Opcode::load: return (modrm & 0xC7) == 0x05;
    case Opcode::call_or_jump: return modrm == 0x15 || modrm == 0x25;
    case Opcode::compare: return modrm == 0x3D;
    case Opcode::other: break;
  }
  return false;
}

std::uint32_t load_u32(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void store_u32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Every form's ModRM byte has mod 00 and r/m 101 (a RIP-relative operand).
constexpr bool may_begin_form(std::uint8_t opcode, std::uint8_t modrm) noexcept {
  return kOpcodes[opcode] != Opcode::other && (modrm & 0xC7) == 0x05;
}

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kLow7 = 0x7F * kEachByte;

// The high bit of each byte of `word` that is zero, and no other bit.
constexpr std::uint64_t zero_bytes(std::uint64_t word) noexcept { return ~(((word & kLow7) + kLow7) | word | kLow7); }

std::uint64_t load_u64(const std::uint8_t* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The high bit of byte i set where bytes i and i + 1 of `at` may begin a
// form, for i < 8 (reads nine bytes): opcodes 83, 8B and 8D (with 89 and
// 8F, which the exact test turns down) and FF.
std::uint64_t form_starts(const std::uint8_t* at) noexcept {
  const std::uint64_t opcodes = load_u64(at);
  const std::uint64_t modrms = load_u64(at + 1);
  const std::uint64_t rip_relative = zero_bytes((modrms & (0xC7 * kEachByte)) ^ (0x05 * kEachByte));
  const std::uint64_t moves = zero_bytes((opcodes | (0x06 * kEachByte)) ^ (0x8F * kEachByte));
  const std::uint64_t others = zero_bytes(opcodes ^ (0x83 * kEachByte)) | zero_bytes(~opcodes);
  return rip_relative & (moves | others);
}

// The first position in [at, end) whose byte and the next may begin a
// form, or `end`; reads the byte at `end`. Nearly every byte of code begins
// none, so eight are tested at a time, in the order of the addresses.
std::uint8_t* next_form_start(std::uint8_t* at, std::uint8_t* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - at >= 8; at += 8) {
      if (const std::uint64_t starts = form_starts(at); starts != 0) return at + std::countr_zero(starts) / 8;
    }
  }
  for (; at < end; ++at) {
    if (may_begin_form(at[0], at[1])) return at;
  }
  return end;
}

void rewrite(std::uint8_t* displacement, std::uint64_t end_address, CodeDirection direction) noexcept {
  const auto address = static_cast<std::uint32_t>(end_address);
  const std::uint32_t value = load_u32(displacement);
  store_u32(displacement, direction == CodeDirection::encode ? value + address : value - address);
}

}  // namespace

bool X86CodeScan::takes_prefix(std::uint8_t byte, std::uint64_t offset, const CodeRange& range) const noexcept {
  if (offset <= range.offset || offset <= rewritten_end_) return false;
  return (byte & 0xF0) == 0x40;
}

std::uint64_t X86CodeScan::scan_range(std::span<std::uint8_t> bytes, std::uint64_t base, std::uint64_t at, bool at_end,
                                      const CodeRange& range) noexcept {
  const std::uint64_t limit = base + bytes.size();
  const std::uint64_t range_end = range.offset + range.size;
  const std::uint64_t stop = std::min(range_end, limit);
  while (at < stop) {
    if (range_end - at < kFormSize) return stop;
    if (limit - at < kFormSize) return at_end ? stop : at;
    // The positions skipped begin no form: the scan goes on from the first
    // that may, or from the first whose form would not fit.
    const std::uint64_t fitting_end = stop - kFormSize + 1;
    std::uint8_t* const form = next_form_start(bytes.data() + (at - base), bytes.data() + (fitting_end - base));
    at = base + static_cast<std::uint64_t>(form - bytes.data());
    if (at == fitting_end) continue;
    const Opcode opcode = kOpcodes[form[0]];
    if (opcode == Opcode::other || !takes_modrm(opcode, form[1])) {
      ++at;
      continue;
    }
    if (opcode == Opcode::load) {
      const std::uint8_t before = at > base ? form[-1] : previous_byte_;
      if (!takes_prefix(before, at, range)) {
        ++at;
        continue;
      }
    }
    at += kFormSize;
    rewrite(form + 2, range.address + (at - range.offset), direction_);
    rewritten_end_ = at;
  }
  return at;
}

std::size_t X86CodeScan::convert(std::span<std::uint8_t> bytes, bool at_end) noexcept {
  const std::uint64_t base = position_;
  const std::uint64_t limit = base + bytes.size();
  const auto ranges = ranges_.ranges();
  std::uint64_t at = base;
  while (at < limit) {
    while (range_ < ranges.size() && ranges[range_].offset + ranges[range_].size <= at) ++range_;
    if (range_ == ranges.size()) {
      at = limit;
      break;
    }
    const CodeRange& range = ranges[range_];
    if (at < range.offset) {
      at = std::min(range.offset, limit);
      continue;
    }
    const std::uint64_t reached = scan_range(bytes, base, at, at_end, range);
    const bool held_back = reached < std::min(range.offset + range.size, limit);
    at = reached;
    if (held_back) break;
  }
  if (at > base) previous_byte_ = bytes[at - 1 - base];
  position_ = at;
  return at - base;
}

IoStatus append_x86_parameters(ByteBuffer& out, const X86TransformParameters& parameters) noexcept {
  BD_RETURN_IF_ERROR(append_code_ranges(out, parameters.old_code));
  return append_code_ranges(out, parameters.new_code);
}

IoResult<X86TransformParameters> read_x86_parameters(std::span<const std::uint8_t> bytes, std::uint64_t old_size,
                                                     std::uint64_t new_size) noexcept {
  BD_TRY(old_code, read_code_ranges(bytes, old_size));
  BD_TRY(new_code, read_code_ranges(bytes, new_size));
  if (!bytes.empty()) return std::unexpected(invalid_data_error());
  return X86TransformParameters{*old_code, *new_code};
}

void encode_x86_code(std::span<std::uint8_t> file, const CodeRanges& ranges) noexcept {
  X86CodeScan scan(ranges, CodeDirection::encode);
  (void)scan.convert(file, true);
}

void decode_x86_code(std::span<std::uint8_t> file, const CodeRanges& ranges) noexcept {
  X86CodeScan scan(ranges, CodeDirection::decode);
  (void)scan.convert(file, true);
}

IoStatus X86DecodingSink::write_all(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kPieceSize);
    BD_RETURN_IF_ERROR(pass_on(bytes.first(take), false));
    bytes = bytes.subspan(take);
  }
  return {};
}

IoStatus X86DecodingSink::finish() noexcept { return pass_on({}, true); }

IoStatus X86DecodingSink::pass_on(std::span<const std::uint8_t> piece, bool at_end) noexcept {
  if (buffer_.capacity() < kPieceSize + X86CodeScan::kFormSize)
    BD_RETURN_IF_ERROR(buffer_.reserve(kPieceSize + X86CodeScan::kFormSize));
  std::uint8_t* work = buffer_.data();
  std::copy_n(held_.begin(), held_count_, work);
  std::copy(piece.begin(), piece.end(), work + held_count_);
  const std::size_t total = held_count_ + piece.size();
  const std::size_t final_count = scan_.convert({work, total}, at_end);
  held_count_ = total - final_count;
  std::copy_n(work + final_count, held_count_, held_.begin());
  return out_.write_all({work, final_count});
}

}  // namespace bindelta
