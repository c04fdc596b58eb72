#include "format/x86_code_transform.h"

#include <algorithm>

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
    std::uint8_t* form = bytes.data() + (at - base);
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
