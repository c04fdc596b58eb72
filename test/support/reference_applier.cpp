/*
 * Rebuilds a file from a control stream in two independent ways, a plain loop here and the
 * engine's apply_patch, so that both results can be compared as an Outcome. The stream is a run of
 * entries: three 8-byte words (add, copy, seek), then the add bytes, then the copy bytes. A cursor
 * into the old bytes carries over from entry to entry, and the first broken rule ends the run
 * without the output built so far.
 */
#include "support/reference_applier.h"

#include <utility>

#include "base/memory_sink.h"
#include "patch/apply_patch.h"
#include "support/streams.h"

namespace bindelta::support {
namespace {

// Goes from the highest byte down, so the result doesn't depend on the host's byte order: 01 02
// and six zeros give 513.
std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

Outcome failed_with(IoErrorKind kind, std::string_view text) { return {false, {}, kind, std::string(text)}; }

Outcome succeeded_with(Bytes output) {
  Outcome outcome;
  outcome.output = std::move(output);
  return outcome;
}

// A failure leaves out whatever was written to `output` before it.
Outcome outcome_of(const IoStatus& status, const ByteBuffer& output) {
  if (!status) return failed_with(status.error().kind, status.error().text);
  return succeeded_with(Bytes(output.bytes().begin(), output.bytes().end()));
}

std::string describe(const Outcome& outcome) {
  if (outcome.ok) return "success with " + std::to_string(outcome.output.size()) + " bytes";
  return "failure \"" + outcome.text + "\" of kind " + std::to_string(static_cast<int>(outcome.kind));
}

Outcome reference_apply(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream) {
  const Outcome unexpected_end = failed_with(IoErrorKind::unexpected_end, texts::kUnexpectedEnd);
  const Outcome invalid_data = failed_with(IoErrorKind::invalid_data, texts::kInvalidData);
  using Wide = __int128;
  constexpr Wide kMaxU64 = static_cast<Wide>(UINT64_MAX);
  constexpr Wide kMaxI64 = INT64_MAX;
  Outcome result;
  std::size_t position = 0;
  Wide cursor = 0;
  for (;;) {
    const std::size_t remaining = stream.size() - position;
    // The stream may end only between entries, so an empty one succeeds with no output.
    if (remaining == 0) return result;
    if (remaining < 24) return unexpected_end;
    const Wide add = load_le64(&stream[position]);
    const Wide copy = load_le64(&stream[position + 8]);
    const std::uint64_t seek_word = load_le64(&stream[position + 16]);
    // The seek is sign and magnitude, not two's complement: the top bit set with 5 below it means
    // -5.
    const Wide magnitude = seek_word & ~(std::uint64_t{1} << 63);
    const Wide seek = (seek_word >> 63) ? -magnitude : magnitude;
    position += 24;
    // Must come before the length check, which would otherwise report an overflowing sum as
    // unexpected_end.
    if (add + copy > kMaxU64) return invalid_data;
    if (add + copy > static_cast<Wide>(stream.size() - position)) return unexpected_end;
    const Wide range_end = cursor + add;
    if (range_end > kMaxU64) return invalid_data;
    // A seek may have left the cursor past the old bytes, and then even an entry with add 0 fails
    // here.
    if (range_end > static_cast<Wide>(old.size())) return unexpected_end;
    // Every length and position fits a size_t from here on.
    const auto add_bytes = stream.subspan(position, static_cast<std::size_t>(add));
    const auto old_bytes = old.subspan(static_cast<std::size_t>(cursor), add_bytes.size());
    for (std::size_t k = 0; k < add_bytes.size(); ++k) {
      // The sum wraps modulo 256: 0xff plus 0x02 gives 0x01.
      result.output.push_back(static_cast<std::uint8_t>(add_bytes[k] + old_bytes[k]));
    }
    const auto copy_bytes = stream.subspan(position + add_bytes.size(), static_cast<std::size_t>(copy));
    result.output.insert(result.output.end(), copy_bytes.begin(), copy_bytes.end());
    position += add_bytes.size() + copy_bytes.size();
    // The seek counts from the end of the added range, and copy doesn't move the cursor: cursor 4,
    // add 3 and seek -5 give 2.
    const Wide next = range_end + seek;
    if (next > kMaxI64 || next < 0) return invalid_data;
    cursor = next;
  }
}

Outcome engine_apply(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream) {
  ScriptedSource source(stream);
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus status = apply_patch(old, source, output_sink);
  return outcome_of(status, output);
}

}  // namespace bindelta::support
