#include "patch/apply_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "format/control_block.h"

namespace bindelta {
namespace {

bool is_interruption(const IoError& error) noexcept {
  return error.kind == IoErrorKind::interrupted || (error.kind == IoErrorKind::system && error.os_error == EINTR);
}

IoResult<std::size_t> read_some(ByteSource& source, std::span<std::uint8_t> destination) noexcept {
  for (;;) {
    auto count = source.read(destination);
    if (count || !is_interruption(count.error())) return count;
  }
}

// Returns how many bytes of the block arrived: 24, or fewer only when the
// stream ended first.
IoResult<std::size_t> read_control_block(ByteSource& source, ControlBlock& block) noexcept {
  std::size_t filled = 0;
  while (filled < block.size()) {
    auto count = read_some(source, std::span(block).subspan(filled));
    if (!count) return count;
    if (*count == 0) break;
    filled += *count;
  }
  return filled;
}

// Reads up to `length` bytes straight into the output's free space, growing
// it only when it is full, so a declared length reserves nothing by itself.
// Returns how many bytes arrived before the stream ended.
IoResult<std::uint64_t> append_from_source(ByteSource& source, ByteBuffer& output, std::uint64_t length) noexcept {
  std::uint64_t owed = length;
  while (owed > 0) {
    if (output.free_space().empty()) {
      BD_RETURN_IF_ERROR(output.grow());
    }
    const auto space = output.free_space();
    const auto request = static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), owed));
    BD_TRY(count, read_some(source, space.first(request)));
    if (*count == 0) break;
    output.commit(*count);
    owed -= *count;
  }
  return length - owed;
}

// Kept free of branches so that the compiler vectorises it.
void add_old_bytes(std::uint8_t* __restrict target, const std::uint8_t* __restrict old, std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k) target[k] = static_cast<std::uint8_t>(target[k] + old[k]);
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

}  // namespace

IoStatus apply_patch(std::span<const std::uint8_t> old, ByteSource& source, ByteBuffer& output) noexcept {
  std::uint64_t cursor = 0;
  for (;;) {
    ControlBlock block{};
    BD_TRY(received, read_control_block(source, block));
    if (*received == 0) return {};
    if (*received < block.size()) return std::unexpected(unexpected_end_error());

    const ControlEntry entry = decode_control(block.data());
    std::uint64_t data_length = 0;
    if (__builtin_add_overflow(entry.add_length, entry.copy_length, &data_length)) {
      return std::unexpected(invalid_data_error());
    }

    const std::size_t start = output.size();
    BD_TRY(appended, append_from_source(source, output, data_length));
    if (*appended < data_length) return std::unexpected(unexpected_end_error());

    // Also for an empty add range: a cursor beyond the old data is caught
    // at the entry after the seek that put it there.
    std::uint64_t range_end = 0;
    if (__builtin_add_overflow(cursor, entry.add_length, &range_end)) {
      return std::unexpected(invalid_data_error());
    }
    if (range_end > old.size()) return std::unexpected(unexpected_end_error());

    add_old_bytes(output.data() + start, old.data() + cursor, static_cast<std::size_t>(entry.add_length));

    BD_TRY(next, moved_cursor(range_end, entry.seek));
    cursor = *next;
  }
}

}  // namespace bindelta
