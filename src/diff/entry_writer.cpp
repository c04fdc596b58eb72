/*
 * Turns each match into one patch entry: the overlap between the two alignments is settled first,
 * then control block, add bytes and copy bytes go to the sink in that order. The last scan and old
 * positions carry over between calls, so entries must be written in ascending scan order. A
 * failure returns early and leaves those positions unmoved.
 */
#include "diff/entry_writer.h"

#include "format/control_block.h"

namespace bindelta {

// The running score is a 32-bit counter that wraps like the one of the
// method, so that the split is the same on every input.
void EntryWriter::resolve_overlap(std::uint64_t scan, const Match& match, Extension& extension) const noexcept {
  if (last_scan_ + extension.forward <= scan - extension.backward) return;
  // With last_scan_ 0, forward 10, scan 12 and backward 5, new bytes 7 to 9 overlap; a shift of 2
  // gives forward 9, backward 3 and an empty copy.
  const std::uint64_t overlap = (last_scan_ + extension.forward) - (scan - extension.backward);
  std::int32_t score = 0;
  std::int32_t best = 0;
  std::uint64_t shift = 0;
  for (std::uint64_t i = 0; i < overlap; ++i) {
    const std::uint8_t byte = new_[scan - extension.backward + i];
    if (byte == old_[last_pos_ + extension.forward - overlap + i]) {
      score = static_cast<std::int32_t>(static_cast<std::uint32_t>(score) + 1U);
    }
    if (byte == old_[match.position - extension.backward + i]) {
      score = static_cast<std::int32_t>(static_cast<std::uint32_t>(score) - 1U);
    }
    // Strictly greater keeps the earliest best split; if the score never rises above 0, the new
    // match takes the whole overlap.
    if (score > best) {
      best = score;
      shift = i + 1;
    }
  }
  extension.forward = extension.forward - overlap + shift;
  extension.backward -= shift;
}

IoStatus EntryWriter::write(std::uint64_t scan, const Match& match, Extension extension) noexcept {
  resolve_overlap(scan, match, extension);
  const std::uint64_t copy_begin = last_scan_ + extension.forward;
  const std::uint64_t copy_end = scan - extension.backward;
  const std::uint64_t next_pos = match.position - extension.backward;
  // The unsigned difference may wrap; the cast makes it a negative seek, so 5 after 20 gives -15.
  const ControlEntry entry{extension.forward, copy_end - copy_begin,
                           static_cast<std::int64_t>(next_pos - (last_pos_ + extension.forward))};

  BD_RETURN_IF_ERROR(sink_.write_all(encode_control(entry)));
  BD_RETURN_IF_ERROR(write_add_bytes(extension.forward));
  BD_RETURN_IF_ERROR(sink_.write_all(new_.subspan(copy_begin, copy_end - copy_begin)));
  // Moved only now, because write_add_bytes reads from the old positions.
  last_scan_ = copy_end;
  last_pos_ = next_pos;
  release_behind();
  return {};
}

IoStatus EntryWriter::write_add_bytes(std::uint64_t length) noexcept {
  BD_RETURN_IF_ERROR(add_buffer_.reserve(length));
  std::uint8_t* bytes = add_buffer_.data();
  const std::uint8_t* new_from = new_.data() + last_scan_;
  const std::uint8_t* old_from = old_.data() + last_pos_;
  // Differences wrap modulo 256: new 3 minus old 5 is stored as 254.
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(new_from[i] - old_from[i]);
  return sink_.write_all({bytes, static_cast<std::size_t>(length)});
}

// No entry reads a new byte behind last_scan again.
void EntryWriter::release_behind() noexcept {
  if (releaser_ == nullptr || last_scan_ - released_ < NewBytesReleaser::kStride) return;
  releaser_->release(released_, last_scan_);
  released_ = last_scan_;
}

}  // namespace bindelta
