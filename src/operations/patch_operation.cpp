#include "operations/patch_operation.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "base/memory_limit.h"
#include "base/memory_sink.h"
#include "files/file_access.h"
#include "files/input_file.h"
#include "files/output_destination.h"
#include "files/output_writer.h"
#include "operations/input_checks.h"
#include "operations/integrity.h"
#include "operations/rebuild.h"
#include "operations/texts.h"
#include "patch/patch_stream_reader.h"

namespace bindelta {
namespace {

// A directory as the old file fails as it did when it was mapped.
constexpr int kDirectoryInputError = ENODEV;

// The most of a trailer's new size reserved before the first write. The
// trailer is sealed but not signed, so its size is a claim: reserving all
// of it at once would let a small patch fill a disk (or, on tmpfs, memory)
// before a byte of it is decoded. Beyond this the file grows as it is
// written, and never past the trailer's size.
constexpr std::uint64_t kMostReservedAhead = std::uint64_t{64} << 20;

struct PatchInputs {
  const InputFile& old_file;
  std::string_view old_path;
  const InputFile& patch_file;
  std::string_view patch_path;
};

// The last steps of a rebuild that succeeded: the new file written out,
// the old one found unchanged, and the rename.
IoStatus publish(OutputWriter& writer, OutputDestination& destination, const NamedInput& old_input,
                 TaskControl* control) noexcept {
  BD_RETURN_IF_ERROR(writer.flush());
  BD_RETURN_IF_ERROR(inputs_unchanged({old_input}));
  BD_RETURN_IF_ERROR(checkpoint(control));
  BD_RETURN_IF_ERROR(destination.publish(writer.descriptor()));
  writer.close();
  return {};
}

// Rebuilds straight into the output's temporary file (or into the device
// it names), which only the final publish makes the file at new_path; it is
// removed on every failure. The old file is read where the patch points,
// and checked for change after every step that read it. With a trailer,
// the old file is checked before
// anything is decoded or reserved, the new bytes are bounded by its size as
// they are made and checked before the publish. A new file takes the old
// file's permission bits.
IoStatus rebuild_and_publish(const PatchInputs& inputs, std::string_view new_path, TaskControl* control) noexcept {
  const NamedInput old_input{inputs.old_file, texts::kOldFileChanged, inputs.old_path};
  BD_TRY(old, OldInput::of(inputs.old_file, control));
  BD_TRY(patch, open_patch(inputs.patch_file));
  const std::optional<PatchTrailer> trailer = patch->trailer;
  if (trailer) BD_RETURN_IF_ERROR(unless_changed(check_old_file(*trailer, old->bytes(), control), old_input));
  auto destination = OutputDestination::open(new_path, inputs.old_file.identity.permission_bits, control);
  if (!destination) return std::unexpected(reported_against(std::move(destination.error()), new_path));
  FileDescriptor output = destination->take_descriptor();
  if (trailer && !destination->writes_directly()) {
    BD_RETURN_IF_ERROR(reserve_storage(output, std::min(trailer->new_size, kMostReservedAhead)));
  }
  BD_TRY(writer, OutputWriter::open(std::move(output)));
  HashingSink hashed(*writer, trailer);
  const IoStatus rebuilt = rebuild(old->bytes(), std::move(*patch), hashed, control, Phase::applying);
  // A patch cut short under the reader fails as changed, not as damaged.
  BD_RETURN_IF_ERROR(inputs_unchanged({{inputs.patch_file, texts::kPatchFileChanged, inputs.patch_path}}));
  BD_RETURN_IF_ERROR(unless_changed(rebuilt, old_input));
  BD_RETURN_IF_ERROR(hashed.check_new_file());
  return publish(*writer, *destination, old_input, control);
}

// The bytes of an arriving patch as they pass to its reader: how many have
// arrived (the total of the progress), and the last kTrailerSize, which are
// its trailer when the reader stops short of them.
class ArrivingPatch final : public ByteSource {
 public:
  ArrivingPatch(ByteSource& pieces, TaskControl* control) noexcept : pieces_(pieces), control_(control) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    if (head_at_ < head_count_) {
      const std::size_t count = std::min(destination.size(), head_count_ - head_at_);
      std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(head_at_), count, destination.begin());
      head_at_ += count;
      return count;
    }
    return read_pieces(destination);
  }
  // The patch's first bytes (fewer when it is shorter), which later reads
  // deliver again: enough to tell the formats apart.
  [[nodiscard]] IoResult<std::span<const std::uint8_t>> head() noexcept {
    while (head_count_ < head_.size()) {
      BD_TRY(count, read_pieces(std::span(head_).subspan(head_count_)));
      if (*count == 0) break;
      head_count_ += *count;
    }
    return std::span<const std::uint8_t>(head_).first(head_count_);
  }
  // All of the patch, which a patch of the second format needs at hand:
  // "out of memory" past `limit` bytes.
  [[nodiscard]] IoResult<ByteBuffer> read_whole(std::uint64_t limit) noexcept {
    ByteBuffer whole;
    for (;;) {
      BD_RETURN_IF_ERROR(checkpoint(control_));
      if (whole.free_space().empty()) BD_RETURN_IF_ERROR(whole.grow());
      BD_TRY(count, read(whole.free_space()));
      if (*count == 0) return whole;
      whole.commit(*count);
      if (whole.size() > limit) return std::unexpected(out_of_memory_error());
    }
  }
  // Reads the rest, for its last bytes.
  [[nodiscard]] IoStatus drain() noexcept {
    std::array<std::uint8_t, 64 << 10> scratch;
    for (;;) {
      BD_RETURN_IF_ERROR(checkpoint(control_));
      BD_TRY(count, read(scratch));
      if (*count == 0) return {};
    }
  }
  [[nodiscard]] DecodedTrailer tail_trailer() const noexcept {
    return decode_trailer(std::span(tail_).first(std::min<std::uint64_t>(arrived_, kTrailerSize)));
  }

 private:
  void keep_tail(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() >= kTrailerSize) {
      std::copy(bytes.end() - kTrailerSize, bytes.end(), tail_.begin());
      return;
    }
    std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(bytes.size()), tail_.end(), tail_.begin());
    std::copy(bytes.begin(), bytes.end(), tail_.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  }

  IoResult<std::size_t> read_pieces(std::span<std::uint8_t> destination) noexcept {
    BD_TRY(count, pieces_.read(destination));
    keep_tail(destination.first(*count));
    arrived_ += *count;
    if (control_ != nullptr) control_->raise_total(arrived_);
    return count;
  }

  ByteSource& pieces_;
  TaskControl* control_;
  std::uint64_t arrived_ = 0;
  TrailerBytes tail_{};
  std::array<std::uint8_t, kPatchHeaderMagic.size()> head_{};
  std::size_t head_count_ = 0;
  std::size_t head_at_ = 0;
};

// An arriving patch of the second format: held whole as it arrives (at
// most the patch's size, within the memory left), then its header checks
// the old file before anything is written, and it rebuilds as a patch in
// memory does.
IoStatus rebuild_arriving_split(ArrivingPatch& patch, OldBytes& old, const NamedInput& old_input, ByteSink& output,
                                TaskControl* control) noexcept {
  BD_TRY(bytes, patch.read_whole(memory_available() / 2));
  BD_TRY(header, header_of(bytes->bytes()));
  if (!*header) return std::unexpected(invalid_data_error(texts::kHeaderDamaged));
  const PatchTrailer files = (*header)->files;
  BD_RETURN_IF_ERROR(unless_changed(check_old_file(files, old, control), old_input));
  HashingSink checked(output, files);
  BD_RETURN_IF_ERROR(unless_changed(rebuild_split(old, PatchBytesAt(bytes->bytes()), std::move(**header), bytes->size(),
                                                  checked, control, Phase::applying),
                                    old_input));
  return checked.check_new_file();
}

// A rebuild that failed on the patch's data may have been given the wrong
// old file: that is the failure, when the trailer at the patch's end says
// so.
IoStatus explain_failed_rebuild(const IoError& failure, ArrivingPatch& patch, OldBytes& old,
                                TaskControl* control) noexcept {
  using enum IoErrorKind;
  if (failure.kind != unexpected_end && failure.kind != invalid_data) return std::unexpected(failure);
  BD_RETURN_IF_ERROR(patch.drain());
  const DecodedTrailer decoded = patch.tail_trailer();
  if (decoded.state == TrailerState::valid) BD_RETURN_IF_ERROR(check_old_file(decoded.trailer, old, control));
  return std::unexpected(failure);
}

IoStatus rebuild_arriving_and_publish(const InputFile& old_file, std::string_view old_path, std::string_view new_path,
                                      ByteSource& pieces, TaskControl* control) noexcept {
  const NamedInput old_input{old_file, texts::kOldFileChanged, old_path};
  BD_TRY(old, OldInput::of(old_file, control));
  auto destination = OutputDestination::open(new_path, old_file.identity.permission_bits, control);
  if (!destination) return std::unexpected(reported_against(std::move(destination.error()), new_path));
  BD_TRY(writer, OutputWriter::open(destination->take_descriptor()));
  ArrivingPatch patch(pieces, control);
  BD_TRY(head, patch.head());
  if (is_patch_header(*head)) {
    BD_RETURN_IF_ERROR(rebuild_arriving_split(patch, old->bytes(), old_input, *writer, control));
    return publish(*writer, *destination, old_input, control);
  }
  HashingSink hashed(*writer, HashingSink::TrailerToCome{});
  BD_TRY(reader, PatchStreamReader::open_arriving(patch, {.control = control}));
  const IoStatus rebuilt = rebuild(old->bytes(), *reader, 0, hashed, control, Phase::applying);
  if (!rebuilt) {
    return unless_changed(explain_failed_rebuild(rebuilt.error(), patch, old->bytes(), control), old_input);
  }
  BD_TRY(trailer, trusted(reader->trailer()));
  if (*trailer) BD_RETURN_IF_ERROR(unless_changed(check_old_file(**trailer, old->bytes(), control), old_input));
  BD_RETURN_IF_ERROR(hashed.check_new_file(*trailer));
  return publish(*writer, *destination, old_input, control);
}

IoResult<ByteBuffer> rebuild_in_memory(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                       std::uint64_t max_size, TaskControl* control) noexcept {
  BD_TRY(header, header_of(patch));
  std::optional<PatchTrailer> trailer;
  if (*header) {
    trailer = (*header)->files;
  } else {
    BD_TRY(read, trailer_of(patch));
    trailer = *read;
  }
  SpanOldBytes old_bytes(old);
  ByteBuffer rebuilt;
  if (trailer) {
    if (trailer->new_size > max_size) return std::unexpected(result_too_large(max_size));
    BD_RETURN_IF_ERROR(check_old_file(*trailer, old_bytes, control));
    BD_RETURN_IF_ERROR(rebuilt.reserve(trailer->new_size));
  }
  MemorySink memory(rebuilt, max_size);
  HashingSink hashed(memory, trailer);
  if (*header) {
    BD_RETURN_IF_ERROR(rebuild_split(old_bytes, PatchBytesAt(patch), std::move(**header), patch.size(), hashed, control,
                                     Phase::applying));
  } else {
    BD_TRY(reader, PatchStreamReader::open(patch, {frames_end(patch.size(), trailer), control}));
    BD_RETURN_IF_ERROR(rebuild(old_bytes, *reader, patch.size(), hashed, control, Phase::applying));
  }
  BD_RETURN_IF_ERROR(hashed.check_new_file());
  return rebuilt;
}

}  // namespace

CallStatus patch_files(std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                       TaskControl* control) noexcept {
  using enum InputRequest::Read;
  BD_TRY(inputs,
         read_inputs({{old_path, texts::kOldFileChanged, texts::kOldFileNotFound, in_place, kDirectoryInputError},
                      {patch_path, texts::kPatchFileChanged, texts::kPatchFileNotFound, stream}},
                     control, lease_for_reading()));
  const auto& [old_file, patch_file] = *inputs;
  return as_call_status(
      rebuild_and_publish(PatchInputs{old_file, old_path, patch_file, patch_path}, new_path, control));
}

CallStatus patch_arriving(std::string_view old_path, std::string_view new_path, ByteSource& patch,
                          TaskControl* control) noexcept {
  using enum InputRequest::Read;
  BD_TRY(inputs,
         read_inputs({{old_path, texts::kOldFileChanged, texts::kOldFileNotFound, in_place, kDirectoryInputError}},
                     control, lease_for_reading()));
  return as_call_status(rebuild_arriving_and_publish((*inputs)[0], old_path, new_path, patch, control));
}

CallResult<ByteBuffer> patch_bytes(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                                   std::uint64_t max_size, TaskControl* control) noexcept {
  return as_call_result(rebuild_in_memory(old, patch, max_size, control));
}

}  // namespace bindelta
