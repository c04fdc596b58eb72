/*
 * Turns the reaches of two alignments into one patch entry. An overlap is split first, so that add
 * and copy bytes together cover the new bytes from the previous entry's end exactly once; then
 * control block, add bytes and copy bytes go out in that order. The stored scan and old positions
 * are the base of each length, seek and read here, and move on only after the whole entry is
 * written.
 */
#include "diff/entry_writer.h"

#include <algorithm>

#include "format/control_block.h"

namespace bindelta {

// The running score is a 32-bit counter that wraps like the one of the
// method, so that the split is the same on every input.
void EntryWriter::resolve_overlap(std::uint64_t scan, const Match& match, Extension& extension) const noexcept {
  // Reaches that extension_before has already split meet exactly, so they return here unchanged.
  if (last_scan_ + extension.forward <= scan - extension.backward) return;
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
    // A byte that agrees with both alignments leaves the score alone, and the strict comparison
    // keeps the shortest of equal splits. With an overlap of 4 where forward agrees at bytes 0, 1
    // and 3 and backward at 2 and 3, the scores run 1, 2, 1, 1 and shift is 2.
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
  return write_entry(extension.forward, scan - extension.backward, match.position - extension.backward);
}

IoStatus EntryWriter::write_entry(std::uint64_t add_length, std::uint64_t copy_end, std::uint64_t next_pos) noexcept {
  const std::uint64_t copy_begin = last_scan_ + add_length;
  // The seek is relative to where the add bytes stop in old. The unsigned difference may wrap, and
  // the cast makes it negative: from 100 with 20 add bytes, a next position of 50 gives -70.
  const ControlEntry entry{add_length, copy_end - copy_begin,
                           static_cast<std::int64_t>(next_pos - (last_pos_ + add_length))};
  BD_RETURN_IF_ERROR(sink_.write_all(encode_control(entry)));
  BD_RETURN_IF_ERROR(write_add_bytes(add_length));
  BD_RETURN_IF_ERROR(write_copy_bytes(copy_begin, copy_end));
  last_scan_ = copy_end;
  last_pos_ = next_pos;
  return {};
}

IoStatus EntryWriter::write_add_bytes(std::uint64_t length) noexcept {
  const std::uint64_t piece = piece_limit(length);
  BD_RETURN_IF_ERROR(add_buffer_.reserve(piece));
  std::uint8_t* bytes = add_buffer_.data();
  std::uint64_t done = 0;
  // Runs once even for length 0, so an empty part still makes its write_all call.
  do {
    const std::uint64_t count = std::min(length - done, piece);
    const std::uint8_t* new_from = new_.data() + last_scan_ + done;
    const std::uint8_t* old_from = old_.data() + last_pos_ + done;
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(new_from[i] - old_from[i]);
    BD_RETURN_IF_ERROR(sink_.write_all({bytes, static_cast<std::size_t>(count)}));
    done += count;
    BD_RETURN_IF_ERROR(passed(last_scan_ + done));
  } while (done < length);
  return {};
}

IoStatus EntryWriter::write_copy_bytes(std::uint64_t begin, std::uint64_t end) noexcept {
  const std::uint64_t piece = piece_limit(end - begin);
  std::uint64_t at = begin;
  do {
    const std::uint64_t count = std::min(end - at, piece);
    BD_RETURN_IF_ERROR(sink_.write_all(new_.subspan(at, count)));
    at += count;
    BD_RETURN_IF_ERROR(passed(at));
  } while (at < end);
  return {};
}

std::uint64_t EntryWriter::piece_limit(std::uint64_t length) const noexcept {
  return control_ != nullptr ? kPieceBytes : length;
}

// The new bytes before `position` are written.
IoStatus EntryWriter::passed(std::uint64_t position) noexcept {
  // Pieces may overshoot the mark, so the next one is counted from the position reached.
  if (control_ == nullptr || position < next_checkpoint_) return {};
  BD_RETURN_IF_ERROR(control_->checkpoint());
  control_->advance_to(position);
  next_checkpoint_ = position + kCheckpointBytes;
  return {};
}

}  // namespace bindelta
