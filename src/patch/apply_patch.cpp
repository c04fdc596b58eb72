#include "patch/apply_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/buffers.h"
#include "format/control_block.h"

namespace bindelta {
namespace {

bool is_interruption(const IoError& error) noexcept {
  return error.kind == IoErrorKind::system && error.os_error == EINTR;
}

IoResult<std::size_t> read_some(ByteSource& source, std::span<std::uint8_t> destination) noexcept {
  for (;;) {
    auto count = source.read(destination);
    if (count || !is_interruption(count.error())) return count;
  }
}

// Rebuilt bytes pass through a chunk of this size on their way to the sink.
constexpr std::size_t kChunkSize = std::size_t{256} << 10;

// Reads exactly target.size() bytes; fewer only when the stream ends.
IoResult<std::size_t> read_exactly(ByteSource& source, std::span<std::uint8_t> target) noexcept {
  std::size_t filled = 0;
  while (filled < target.size()) {
    BD_TRY(count, read_some(source, target.subspan(filled)));
    if (*count == 0) break;
    filled += *count;
  }
  return filled;
}

// The old cursor after an entry: cursor + add_length + seek, in that order,
// as signed 64-bit arithmetic; never negative.
IoResult<std::uint64_t> moved_cursor(std::uint64_t range_end, std::int64_t seek) noexcept {
  if (range_end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_data_error());
  }
  std::int64_t next = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(range_end), seek, &next) || next < 0) {
    return std::unexpected(invalid_data_error());
  }
  return static_cast<std::uint64_t>(next);
}

// Rebuilds one entry's add range (old bytes from `old_from`) and copy bytes
// into a batch of rebuilt bytes, a chunk at a time, and hands the batch to
// the sink once the old bytes have settled in it: as many bytes as `old`
// gathers, a chunk where it adds at once.
class EntryRebuilder {
 public:
  EntryRebuilder(OldBytes& old, ByteSource& source, ByteSink& output, const TaskControl* control) noexcept
      : old_(old), source_(source), output_(output), control_(control) {}
  // Adds still deferred when the rebuild fails aim at the batch, which goes
  // with this.
  ~EntryRebuilder() { old_.drop_deferred(); }
  EntryRebuilder(const EntryRebuilder&) = delete;
  EntryRebuilder& operator=(const EntryRebuilder&) = delete;

  [[nodiscard]] IoStatus prepare() noexcept {
    const std::size_t gathered = old_.gathered_bytes();
    return batch_.reserve(gathered == 0 ? kChunkSize : gathered);
  }

  [[nodiscard]] IoStatus add(std::uint64_t old_from, std::uint64_t length) noexcept {
    return pass_on(length, true, old_from);
  }
  [[nodiscard]] IoStatus copy(std::uint64_t length) noexcept { return pass_on(length, false, 0); }

  // Hands what the batch holds to the sink.
  [[nodiscard]] IoStatus flush() noexcept {
    BD_RETURN_IF_ERROR(old_.settle());
    BD_RETURN_IF_ERROR(output_.write_all(batch_.bytes()));
    batch_.clear();
    return {};
  }

 private:
  IoStatus pass_on(std::uint64_t length, bool adds_old, std::uint64_t old_from) noexcept {
    while (length > 0) {
      BD_RETURN_IF_ERROR(checkpoint(control_));
      if (batch_.size() == batch_.capacity()) BD_RETURN_IF_ERROR(flush());
      const std::span<std::uint8_t> room = batch_.free_space();
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, std::min(kChunkSize, room.size())));
      const std::span<std::uint8_t> target = room.first(count);
      BD_TRY(arrived, read_exactly(source_, target));
      if (*arrived < count) return std::unexpected(unexpected_end_error());
      if (adds_old) {
        BD_RETURN_IF_ERROR(old_.add_to(old_from, target));
        old_from += count;
      }
      batch_.commit(count);
      length -= count;
    }
    return {};
  }

  OldBytes& old_;
  ByteSource& source_;
  ByteSink& output_;
  const TaskControl* control_;
  ByteBuffer batch_;  // rebuilt bytes not yet handed on; old bytes may still be on their way into them
};

}  // namespace

IoStatus apply_patch(OldBytes& old, ByteSource& source, ByteSink& output, const TaskControl* control) noexcept {
  EntryRebuilder rebuilder(old, source, output, control);
  BD_RETURN_IF_ERROR(rebuilder.prepare());
  std::uint64_t cursor = 0;
  for (;;) {
    // Entries that move no bytes ((0, 0, seek)) reach no chunk's
    // checkpoint, and a small patch can hold billions of them.
    BD_RETURN_IF_ERROR(checkpoint(control));
    ControlBlock block{};
    BD_TRY(received, read_exactly(source, block));
    if (*received == 0) return rebuilder.flush();
    if (*received < block.size()) return std::unexpected(unexpected_end_error());

    const ControlEntry entry = decode_control(block.data());
    std::uint64_t data_length = 0;
    if (__builtin_add_overflow(entry.add_length, entry.copy_length, &data_length)) {
      return std::unexpected(invalid_data_error());
    }
    // The add range must lie inside old before a byte of it is read, so a
    // declared length costs nothing by itself. Also for an empty add range:
    // a cursor beyond the old data is caught at the entry after the seek
    // that put it there.
    std::uint64_t range_end = 0;
    if (__builtin_add_overflow(cursor, entry.add_length, &range_end) || range_end > old.size()) {
      return std::unexpected(unexpected_end_error());
    }
    BD_RETURN_IF_ERROR(rebuilder.add(cursor, entry.add_length));
    BD_RETURN_IF_ERROR(rebuilder.copy(entry.copy_length));

    BD_TRY(next, moved_cursor(range_end, entry.seek));
    cursor = *next;
  }
}

}  // namespace bindelta
