#include "operations/rebuild.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/memory_limit.h"

#include "format/x86_code_transform.h"
#include "operations/integrity.h"
#include "patch/apply_patch.h"
#include "patch/rewritten_old.h"

namespace bindelta {
namespace {

// The decoded control stream, taken from the reader a window at a time:
// the applier asks for each entry's three parts separately, and a call
// into the decoder for each of them would cost more than the bytes. Reads
// of a window or more while none is held go to the reader directly. With
// a control, tells it how far decoding has come after each of the
// reader's reads.
template <class Reader>
class DecodedWindows final : public ByteSource {
 public:
  DecodedWindows(Reader& reader, TaskControl* control) noexcept : reader_(reader), control_(control) {}
  [[nodiscard]] IoStatus prepare() noexcept { return window_.reserve(kWindow); }

  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    if (position_ == window_.size()) {
      if (destination.size() >= kWindow) return read_reader(destination);
      window_.clear();
      position_ = 0;
      BD_TRY(count, read_reader(window_.free_space()));
      window_.commit(*count);
    }
    const std::size_t count = std::min(destination.size(), window_.size() - position_);
    std::memcpy(destination.data(), window_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  static constexpr std::size_t kWindow = std::size_t{64} << 10;

  IoResult<std::size_t> read_reader(std::span<std::uint8_t> destination) noexcept {
    auto count = reader_.read(destination);
    advance_to(control_, reader_.consumed());
    return count;
  }

  Reader& reader_;
  TaskControl* control_;
  ByteBuffer window_;  // [position_, size) not yet delivered
  std::size_t position_ = 0;
};

template <class Reader>
IoStatus rebuild_from(OldBytes& old, Reader& reader, std::uint64_t patch_size, ByteSink& output, TaskControl* control,
                      Phase phase) noexcept {
  begin_phase(control, phase, patch_size);
  DecodedWindows<Reader> source(reader, control);
  BD_RETURN_IF_ERROR(source.prepare());
  return apply_patch(old, source, output, control);
}

// The first bytes of a patch file, fewer when it is shorter.
IoResult<bool> begins_with_header(const FileDescriptor& file) noexcept {
  std::array<std::uint8_t, kPatchHeaderMagic.size()> head{};
  BD_TRY(count, read_at(file, 0, head));
  return is_patch_header(std::span(head).first(*count));
}

// A patch that is not a regular file is held in memory, beside the old
// file, with room left for decoding it.
std::uint64_t spool_bound() noexcept {
  const std::uint64_t available = memory_available();
  const std::uint64_t decoding = decoding_memory();
  return available > decoding ? available - decoding : 0;
}

}  // namespace

IoResult<OldInput> OldInput::of(const InputFile& file, const TaskControl* control) noexcept {
  OldInput old;
  if (!file.read_in_place) {
    old.held_ = SpanOldBytes(file.bytes());
    return old;
  }
  BD_TRY(reader, OldFileReader::open(file.descriptor, file.identity.size,
                                     OldReadShape::for_file(file.identity.size, memory_available()), control));
  old.reader_.emplace(std::move(*reader));
  return old;
}

IoResult<PatchInput> open_patch(const InputFile& patch) noexcept {
  BD_TRY(file, patch.identity.regular ? duplicate_descriptor(patch.descriptor)
                                      : spool_to_memory(patch.descriptor, spool_bound()));
  BD_TRY(size, open_file_size(*file));
  BD_TRY(split, begins_with_header(*file));
  if (*split) {
    BD_TRY(header, read_patch_header(PatchBytesAt::borrowing(*file), *size));
    PatchInput input{std::move(*file), *size, header->files, std::nullopt};
    input.header.emplace(std::move(*header));
    return input;
  }
  BD_TRY(trailer, read_trailer(*file));
  return PatchInput{std::move(*file), *size, *trailer, std::nullopt};
}

IoResult<std::optional<PatchHeader>> header_of(std::span<const std::uint8_t> patch) noexcept {
  if (!is_patch_header(patch)) return std::optional<PatchHeader>();
  BD_TRY(header, read_patch_header(PatchBytesAt(patch), patch.size()));
  return std::optional<PatchHeader>(std::move(*header));
}

IoStatus rebuild(OldBytes& old, PatchStreamReader& reader, std::uint64_t patch_size, ByteSink& output,
                 TaskControl* control, Phase phase) noexcept {
  return rebuild_from(old, reader, patch_size, output, control, phase);
}

IoStatus rebuild_split(OldBytes& old, PatchBytesAt patch, PatchHeader header, std::uint64_t patch_size,
                       ByteSink& output, TaskControl* control, Phase phase) noexcept {
  if (header.transform == TransformId::none) {
    BD_TRY(reader, SplitStreamReader::open(std::move(patch), std::move(header), control));
    return rebuild_from(old, *reader, patch_size, output, control, phase);
  }
  BD_TRY(parameters,
         read_x86_parameters(header.transform_parameters.bytes(), header.files.old_size, header.files.new_size));
  // The streams start decoding as the old bytes are rewritten.
  BD_TRY(reader, SplitStreamReader::open(std::move(patch), std::move(header), control));
  RewrittenOld transformed(old, parameters->old_code, control);
  BD_RETURN_IF_ERROR(transformed.start());
  X86DecodingSink decoded(parameters->new_code, output);
  BD_RETURN_IF_ERROR(rebuild_from(transformed, *reader, patch_size, decoded, control, phase));
  return decoded.finish();
}

IoStatus rebuild(OldBytes& old, PatchInput patch, ByteSink& output, TaskControl* control, Phase phase) noexcept {
  if (patch.header) {
    return rebuild_split(old, PatchBytesAt(std::move(patch.file)), std::move(*patch.header), patch.size, output,
                         control, phase);
  }
  BD_TRY(reader, PatchStreamReader::open(std::move(patch.file), {frames_end(patch.size, patch.trailer), control}));
  return rebuild(old, *reader, patch.size, output, control, phase);
}

}  // namespace bindelta
