/*
 * Turns a PatchHeader into its byte form and back. The encoder writes little-endian fields at
 * fixed offsets, then the transform parameters and the three block lists with varint lengths,
 * patches in the total size and appends a hash of all that precedes it. On the way back,
 * header_size_of checks the lead and gives the full length, then decode_patch_header checks length
 * and seal before a FieldReader walks the variable part. No field carries a tag, so both
 * directions must keep the same order and offsets.
 */
#include "format/patch_header.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "format/content_hash.h"
#include "format/varint.h"
#include "format/x86_code_transform.h"

namespace bindelta {
namespace {

// Each packed size and each running sum is held to 2^62, so adding one to the other gives at most
// 2^63 and cannot wrap 64 bits. Three streams at the limit make 3 * 2^62, which still fits the
// total in payload_size.
constexpr std::uint64_t kMaxStreamSum = std::uint64_t{1} << 62;
constexpr std::size_t kSealSize = 8;

IoError damaged() noexcept { return invalid_data_error(texts::kHeaderDamaged); }
IoError unsupported() noexcept { return make_io_error(IoErrorKind::trailer_version, texts::kFormatUnsupported); }

// Least significant byte first, whatever the host's own order: 0x0102 at width 4 becomes 02 01 00
// 00. Bits above the width are dropped without notice.
void store_le(std::uint8_t* out, std::uint64_t value, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t load_le(const std::uint8_t* in, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// The width must be at most 8, the size of the scratch array.
IoStatus append_le(ByteBuffer& out, std::uint64_t value, std::size_t width) noexcept {
  std::array<std::uint8_t, 8> bytes{};
  store_le(bytes.data(), value, width);
  return out.append(std::span(bytes).first(width));
}

// Reads the fields after the fixed part, each within the header's bytes.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  // Feeds one byte at a time until the reader yields a value. Running out of bytes and an overlong
  // encoding both leave the loop and end as damage.
  IoResult<std::uint64_t> varint() noexcept {
    VarintReader reader;
    while (at_ < bytes_.size()) {
      const auto value = reader.feed(bytes_[at_++]);
      if (reader.overlong()) break;
      if (value) return *value;
    }
    return std::unexpected(damaged());
  }
  IoResult<std::uint8_t> byte() noexcept {
    if (at_ >= bytes_.size()) return std::unexpected(damaged());
    return bytes_[at_++];
  }
  IoResult<std::span<const std::uint8_t>> take(std::uint64_t count) noexcept {
    // The count is compared with what is left, not added to at_, because a huge count could wrap
    // the sum. at_ stays within the size, so the subtraction cannot go below zero.
    if (count > bytes_.size() - at_) return std::unexpected(damaged());
    const auto taken = bytes_.subspan(at_, static_cast<std::size_t>(count));
    at_ += taken.size();
    return taken;
  }
  [[nodiscard]] bool at_end() const noexcept { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

IoResult<BlockEntry> read_block(FieldReader& fields) noexcept {
  BlockEntry block;
  BD_TRY(codec, fields.byte());
  // Checked before the cast, so that no switch over the codec meets a value outside the enum.
  if (*codec >= kStreamCodecCount) return std::unexpected(damaged());
  block.codec = static_cast<StreamCodec>(*codec);
  BD_TRY(raw, fields.varint());
  BD_TRY(packed, fields.varint());
  block.raw_size = *raw;
  block.packed_size = *packed;
  if (block.raw_size > kMaxBlockRawSize || block.packed_size > kMaxStreamSum) return std::unexpected(damaged());
  // The codec decides the entry's length: zero_runs alone has this third varint. It splits the
  // packed bytes in two, so it must not exceed their number.
  if (block.codec == StreamCodec::zero_runs) {
    BD_TRY(first, fields.varint());
    if (*first > block.packed_size) return std::unexpected(damaged());
    block.first_part = *first;
  }
  return block;
}

IoResult<HeapArray<BlockEntry>> read_block_list(FieldReader& fields) noexcept {
  BD_TRY(count, fields.varint());
  // The count comes from the bytes, so it is bounded before it sizes an allocation.
  if (*count > kMaxBlocksPerStream) return std::unexpected(damaged());
  BD_TRY(blocks, HeapArray<BlockEntry>::zeroed(static_cast<std::size_t>(*count)));
  std::uint64_t raw_sum = 0;
  std::uint64_t packed_sum = 0;
  for (BlockEntry& block : blocks->span()) {
    BD_TRY(entry, read_block(fields));
    block = *entry;
    raw_sum += block.raw_size;
    packed_sum += block.packed_size;
    if (raw_sum > kMaxStreamSum || packed_sum > kMaxStreamSum) return std::unexpected(damaged());
  }
  return std::move(*blocks);
}

// No parameters without a transform; the code transform's, checked
// against the files' sizes.
IoStatus transform_parameters_hold(TransformId transform, std::span<const std::uint8_t> parameters,
                                   const PatchTrailer& files) noexcept {
  if (transform == TransformId::none) {
    if (!parameters.empty()) return std::unexpected(damaged());
    return {};
  }
  if (!read_x86_parameters(parameters, files.old_size, files.new_size)) return std::unexpected(damaged());
  return {};
}

}  // namespace

std::uint64_t PatchHeader::payload_size() const noexcept {
  std::uint64_t total = 0;
  for (const auto& list : blocks) {
    for (const BlockEntry& block : list.span()) total += block.packed_size;
  }
  return total;
}

bool is_patch_header(std::span<const std::uint8_t> head) noexcept {
  // The length test comes first and keeps the comparison from reading past a short head.
  return head.size() >= kPatchHeaderMagic.size() &&
         std::equal(kPatchHeaderMagic.begin(), kPatchHeaderMagic.end(), head.begin());
}

IoResult<std::size_t> header_size_of(std::span<const std::uint8_t, kPatchHeaderLead> lead) noexcept {
  if (!is_patch_header(lead)) return std::unexpected(damaged());
  // The version is judged before the size, so a header of another version is reported as
  // unsupported whatever its size field holds.
  if (load_le(lead.data() + 4, 4) != kPatchHeaderVersion) return std::unexpected(unsupported());
  const std::uint64_t size = load_le(lead.data() + 8, 4);
  if (size < kMinPatchHeaderSize || size > kMaxPatchHeaderSize) return std::unexpected(damaged());
  return static_cast<std::size_t>(size);
}

IoResult<ByteBuffer> encode_patch_header(const PatchHeader& header) noexcept {
  ByteBuffer out;
  BD_RETURN_IF_ERROR(out.append(kPatchHeaderMagic));
  BD_RETURN_IF_ERROR(append_le(out, kPatchHeaderVersion, 4));
  BD_RETURN_IF_ERROR(append_le(out, 0, 4));  // the size, known at the end
  BD_RETURN_IF_ERROR(append_le(out, header.files.old_size, 8));
  BD_RETURN_IF_ERROR(out.append(header.files.old_hash));
  BD_RETURN_IF_ERROR(append_le(out, header.files.new_size, 8));
  BD_RETURN_IF_ERROR(out.append(header.files.new_hash));
  const std::uint8_t transform = static_cast<std::uint8_t>(header.transform);
  BD_RETURN_IF_ERROR(out.append(std::span(&transform, 1)));
  BD_RETURN_IF_ERROR(append_varint(out, header.transform_parameters.size()));
  BD_RETURN_IF_ERROR(out.append(header.transform_parameters.bytes()));
  for (const auto& list : header.blocks) {
    BD_RETURN_IF_ERROR(append_varint(out, list.size()));
    for (const BlockEntry& block : list.span()) {
      const std::uint8_t codec = static_cast<std::uint8_t>(block.codec);
      BD_RETURN_IF_ERROR(out.append(std::span(&codec, 1)));
      BD_RETURN_IF_ERROR(append_varint(out, block.raw_size));
      BD_RETURN_IF_ERROR(append_varint(out, block.packed_size));
      if (block.codec == StreamCodec::zero_runs) BD_RETURN_IF_ERROR(append_varint(out, block.first_part));
    }
  }
  // The stored size includes the seal, which is not yet appended here.
  const std::size_t size = out.size() + kSealSize;
  if (size > kMaxPatchHeaderSize) return std::unexpected(out_of_memory_error());
  // The size must be in place before the seal is computed, because the seal covers it too. Sealing
  // first would make every decode fail.
  store_le(out.data() + 8, size, 4);
  BD_RETURN_IF_ERROR(append_le(out, seal_of(out.bytes()), kSealSize));
  return out;
}

IoResult<PatchHeader> decode_patch_header(std::span<const std::uint8_t> bytes) noexcept {
  // The 73 bytes are 61 fixed ones, at least 1 for the parameters' length, 3 for the block counts
  // and 8 for the seal. This makes the fixed offsets below, up to byte 60, readable without
  // further checks.
  if (bytes.size() < kMinPatchHeaderSize) return std::unexpected(damaged());
  BD_TRY(size, header_size_of(bytes.first<kPatchHeaderLead>()));
  if (*size != bytes.size()) return std::unexpected(damaged());
  const auto sealed = bytes.first(bytes.size() - kSealSize);
  // The seal lies just past the sealed view but still inside `bytes`.
  if (seal_of(sealed) != load_le(sealed.data() + sealed.size(), kSealSize)) return std::unexpected(damaged());
  PatchHeader header;
  header.size = bytes.size();
  header.files.old_size = load_le(bytes.data() + 12, 8);
  std::memcpy(header.files.old_hash.data(), bytes.data() + 20, 16);
  header.files.new_size = load_le(bytes.data() + 36, 8);
  std::memcpy(header.files.new_hash.data(), bytes.data() + 44, 16);
  // The seal already held, so an unknown number here was written on purpose and is reported as
  // unsupported, not as damage.
  if (bytes[60] > static_cast<std::uint8_t>(TransformId::x86_64)) return std::unexpected(unsupported());
  header.transform = static_cast<TransformId>(bytes[60]);
  // Starts after the 61 fixed bytes and stops before the seal, so a wrong length cannot make a
  // field read seal bytes.
  FieldReader fields(sealed.subspan(61));
  BD_TRY(parameter_size, fields.varint());
  if (*parameter_size > kMaxTransformParameters) return std::unexpected(damaged());
  BD_TRY(parameters, fields.take(*parameter_size));
  BD_RETURN_IF_ERROR(transform_parameters_hold(header.transform, *parameters, header.files));
  BD_RETURN_IF_ERROR(header.transform_parameters.append(*parameters));
  for (auto& list : header.blocks) {
    BD_TRY(blocks, read_block_list(fields));
    list = std::move(*blocks);
  }
  // Bytes left over after the last list are damage: the fields must fill the sealed part exactly.
  if (!fields.at_end()) return std::unexpected(damaged());
  return header;
}

}  // namespace bindelta
