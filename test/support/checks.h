// The properties the fuzz targets check, shared with the native test that
// replays the seed corpora and every input that once failed. Each check
// takes one fuzz input and returns an empty string when the property holds,
// otherwise a description of the mismatch. Old and new bytes are copied
// into heap buffers of exactly their size, so that AddressSanitizer reports
// any read outside them.
//
// Input layouts, all starting with a little-endian 16-bit old length L
// (clamped to what follows):
//   apply_patch: L, one delivery byte, L old bytes, the control stream.
//     Delivery byte: bits 0-6 the largest read (0: unlimited), bit 7 makes
//     every third read fail with EINTR.
//   patch_file:  L, L old bytes, the bytes of a patch file.
//   round_trip:  L, L old bytes, the new bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "diff/difference_search.h"
#include "diff/reference/plain_search.h"
#include "diff/reference/prefix_doubling_sort.h"
#include "diff/suffix_array.h"
#include "files/buffers.h"
#include "files/errors.h"
#include "files/file_access.h"
#include "patch/apply_patch.h"
#include "patch/patch_stream_reader.h"

namespace bindelta::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A copy in a heap block of exactly its size: one byte beyond is a report.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::span<const std::uint8_t> bytes)
      : data_(std::make_unique<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
    if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

struct Split {
  std::span<const std::uint8_t> old;
  std::span<const std::uint8_t> rest;
  std::uint8_t delivery = 0;
};

inline Split split_input(std::span<const std::uint8_t> input, bool with_delivery_byte) {
  Split split;
  const std::size_t header = with_delivery_byte ? 3 : 2;
  if (input.size() < header) return split;
  const std::size_t declared = input[0] | (std::size_t{input[1]} << 8);
  if (with_delivery_byte) split.delivery = input[2];
  const auto body = input.subspan(header);
  const std::size_t old_length = std::min(declared, body.size());
  split.old = body.first(old_length);
  split.rest = body.subspan(old_length);
  return split;
}

// A control stream in memory, handed out in reads of at most `chunk`
// bytes; with `interrupt`, every third read fails with EINTR first.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::span<const std::uint8_t> bytes, std::size_t chunk, bool interrupt)
      : bytes_(bytes), chunk_(chunk == 0 ? SIZE_MAX : chunk), interrupt_(interrupt) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    if (interrupt_ && ++reads_ % 3 == 0) return std::unexpected(system_error(EINTR));
    const std::size_t count = std::min({destination.size(), chunk_, bytes_.size() - position_});
    if (count > 0) std::memcpy(destination.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
  bool interrupt_;
  std::size_t position_ = 0;
  unsigned reads_ = 0;
};

// Records what another source delivers, and how it ended.
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(ByteSource& inner) : inner_(inner) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    auto count = inner_.read(destination);
    if (!count) {
      failure_ = count.error();
      failed_ = true;
    } else if (*count == 0) {
      ended_ = true;
    } else {
      delivered_.insert(delivered_.end(), destination.begin(),
                        destination.begin() + static_cast<std::ptrdiff_t>(*count));
    }
    return count;
  }

  [[nodiscard]] const Bytes& delivered() const { return delivered_; }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const IoError& failure() const { return failure_; }

 private:
  ByteSource& inner_;
  Bytes delivered_;
  bool ended_ = false;
  bool failed_ = false;
  IoError failure_;
};

class VectorSink final : public ByteSink {
 public:
  IoStatus write_all(std::span<const std::uint8_t> bytes) noexcept override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes bytes_;
};

// What applying a control stream must give: the rebuilt bytes, or the kind
// of the first failure.
struct Outcome {
  bool ok = true;
  Bytes output;
  IoErrorKind kind = IoErrorKind::other;
  std::string text;

  friend bool operator==(const Outcome& a, const Outcome& b) {
    if (a.ok != b.ok) return false;
    return a.ok ? a.output == b.output : (a.kind == b.kind && a.text == b.text);
  }
};

inline Outcome failed_with(IoErrorKind kind, std::string_view text) { return {false, {}, kind, std::string(text)}; }

inline Outcome succeeded_with(Bytes output) {
  Outcome outcome;
  outcome.output = std::move(output);
  return outcome;
}

inline Outcome outcome_of(const IoStatus& status, const ByteBuffer& output) {
  if (!status) return failed_with(status.error().kind, status.error().text);
  return succeeded_with(Bytes(output.bytes().begin(), output.bytes().end()));
}

inline std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The control stream rules written out with 128-bit arithmetic, one check
// after another in the order the applier makes them.
inline Outcome reference_apply(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream) {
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
    if (remaining == 0) return result;
    if (remaining < 24) return unexpected_end;
    const Wide add = load_le64(&stream[position]);
    const Wide copy = load_le64(&stream[position + 8]);
    const std::uint64_t seek_word = load_le64(&stream[position + 16]);
    const Wide magnitude = seek_word & ~(std::uint64_t{1} << 63);
    const Wide seek = (seek_word >> 63) ? -magnitude : magnitude;
    position += 24;
    if (add + copy > kMaxU64) return invalid_data;
    if (add + copy > static_cast<Wide>(stream.size() - position)) return unexpected_end;
    const Wide range_end = cursor + add;
    if (range_end > kMaxU64) return invalid_data;
    if (range_end > static_cast<Wide>(old.size())) return unexpected_end;
    // Every length and position fits a size_t from here on.
    const auto add_bytes = stream.subspan(position, static_cast<std::size_t>(add));
    const auto old_bytes = old.subspan(static_cast<std::size_t>(cursor), add_bytes.size());
    for (std::size_t k = 0; k < add_bytes.size(); ++k) {
      result.output.push_back(static_cast<std::uint8_t>(add_bytes[k] + old_bytes[k]));
    }
    const auto copy_bytes = stream.subspan(position + add_bytes.size(), static_cast<std::size_t>(copy));
    result.output.insert(result.output.end(), copy_bytes.begin(), copy_bytes.end());
    position += add_bytes.size() + copy_bytes.size();
    const Wide next = range_end + seek;
    if (next > kMaxI64 || next < 0) return invalid_data;
    cursor = next;
  }
}

inline std::string describe(const Outcome& outcome) {
  if (outcome.ok) return "success with " + std::to_string(outcome.output.size()) + " bytes";
  return "failure \"" + outcome.text + "\" of kind " + std::to_string(static_cast<int>(outcome.kind));
}

inline std::string mismatch(std::string_view what, const Outcome& got, const Outcome& expected) {
  return std::string(what) + ": got " + describe(got) + ", expected " + describe(expected);
}

// The applier over an arbitrary old buffer and control stream agrees with
// the reference, whatever the read sizes and interruptions.
inline std::string check_apply_patch(std::span<const std::uint8_t> input) {
  const Split split = split_input(input, true);
  const ExactBuffer old(split.old);
  const ExactBuffer stream(split.rest);
  MemorySource source(stream.span(), split.delivery & 0x7f, (split.delivery & 0x80) != 0);
  ByteBuffer output;
  const IoStatus status = apply_patch(old.span(), source, output);
  const Outcome expected = reference_apply(old.span(), stream.span());
  const Outcome got = outcome_of(status, output);
  if (got != expected) return mismatch("apply_patch", got, expected);
  return {};
}

// An unlinked in-memory file holding `bytes`, positioned at its start.
inline IoResult<FileDescriptor> memory_file(std::span<const std::uint8_t> bytes) {
  FileDescriptor file(memfd_create("bindelta-fuzz", MFD_CLOEXEC));
  if (!file.is_open()) return std::unexpected(system_error(errno));
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count <= 0) return std::unexpected(system_error(errno));
    written += static_cast<std::size_t>(count);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(system_error(errno));
  return file;
}

struct FileApplication {
  Outcome outcome;
  Bytes delivered;  // what the reader handed to the applier
  bool reader_ended = false;
  bool reader_failed = false;
  IoError reader_failure;
};

inline IoResult<FileApplication> apply_patch_file(std::span<const std::uint8_t> old,
                                                  std::span<const std::uint8_t> file_bytes) {
  BD_TRY(file, memory_file(file_bytes));
  BD_TRY(reader, PatchStreamReader::open(std::move(*file)));
  RecordingSource recording(*reader);
  ByteBuffer output;
  const IoStatus status = apply_patch(old, recording, output);
  return FileApplication{outcome_of(status, output), recording.delivered(), recording.ended(), recording.failed(),
                         recording.failure()};
}

inline Bytes zstd_frame(std::span<const std::uint8_t> content) {
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

// The reader and applier over arbitrary patch file bytes: whatever the
// reader delivers is applied as the reference applies it, and a failure of
// the reader is reported unchanged. The same bytes as the content of one
// valid frame, or of two frames split in the middle, apply exactly like the
// bytes themselves.
inline std::string check_patch_file(std::span<const std::uint8_t> input) {
  const Split split = split_input(input, false);
  const ExactBuffer old(split.old);

  auto raw = apply_patch_file(old.span(), split.rest);
  if (!raw) return "cannot set up the reader: " + raw.error().text;
  if (raw->reader_failed) {
    const Outcome expected = failed_with(raw->reader_failure.kind, raw->reader_failure.text);
    if (raw->outcome != expected) return mismatch("reader failure", raw->outcome, expected);
  } else if (raw->reader_ended) {
    const Outcome expected = reference_apply(old.span(), raw->delivered);
    if (raw->outcome != expected) return mismatch("raw patch file", raw->outcome, expected);
  } else if (raw->outcome.ok) {
    return "apply_patch succeeded before the reader ended";
  }

  const Outcome expected = reference_apply(old.span(), split.rest);
  const std::size_t half = split.rest.size() / 2;
  Bytes two_frames = zstd_frame(split.rest.first(half));
  const Bytes second = zstd_frame(split.rest.subspan(half));
  two_frames.insert(two_frames.end(), second.begin(), second.end());
  for (const Bytes& wrapped : {zstd_frame(split.rest), two_frames}) {
    auto applied = apply_patch_file(old.span(), wrapped);
    if (!applied) return "cannot set up the reader: " + applied.error().text;
    if (applied->outcome != expected) return mismatch("wrapped control stream", applied->outcome, expected);
  }
  return {};
}

// An independent check that `sa` is the suffix array of `text`: a
// permutation of [0, n] with the empty suffix first, each neighbouring pair
// ordered by its first byte and then by the ranks one position on.
template <class Index>
bool is_suffix_array(std::span<const std::uint8_t> text, std::span<const Index> sa) {
  const std::size_t n = text.size();
  if (sa.size() != n + 1) return false;
  std::vector<std::int64_t> rank(n + 1, -1);
  for (std::size_t r = 0; r <= n; ++r) {
    const auto p = static_cast<std::int64_t>(sa[r]);
    if (p < 0 || static_cast<std::size_t>(p) > n || rank[static_cast<std::size_t>(p)] != -1) return false;
    rank[static_cast<std::size_t>(p)] = static_cast<std::int64_t>(r);
  }
  if (static_cast<std::size_t>(sa[0]) != n) return false;
  for (std::size_t r = 1; r < n; ++r) {
    const auto a = static_cast<std::size_t>(sa[r]);
    const auto b = static_cast<std::size_t>(sa[r + 1]);
    if (!(text[a] < text[b] || (text[a] == text[b] && rank[a + 1] < rank[b + 1]))) return false;
  }
  return true;
}

inline std::vector<std::int64_t> naive_suffix_array(std::span<const std::uint8_t> text) {
  std::vector<std::int64_t> order(text.size() + 1);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
  });
  return order;
}

inline std::vector<std::int64_t> widened(const auto& sa) { return std::vector<std::int64_t>(sa.begin(), sa.end()); }

// Inputs up to this size are also sorted naively.
inline constexpr std::size_t kNaiveSortLimit = 256;

// Old and new bytes through the reference sort and search, through the
// reference search over the fast sort with both index widths, and through
// the fast search with and without lanes and threads: every control stream
// is the reference's, the suffix arrays are right, and applying the stream
// gives exactly new.
inline std::string check_round_trip(std::span<const std::uint8_t> input) {
  const Split split = split_input(input, false);
  const ExactBuffer old(split.old);
  const ExactBuffer new_bytes(split.rest);

  auto reference_sa = reference::sort_suffixes(old.span());
  auto fast32 = build_suffix_array32(old.span());
  auto fast64 = build_suffix_array64(old.span());
  // Shared by a team even on fuzz inputs: every level of 16 slots or more.
  auto shared32 = build_suffix_array<std::int32_t>(old.span(), nullptr, 3, 16);
  auto shared64 = build_suffix_array<std::int64_t>(old.span(), nullptr, 2, 16);
  if (!reference_sa || !fast32 || !fast64 || !shared32 || !shared64) return "a suffix sort failed";
  const std::span<const std::int64_t> reference_slots = reference_sa->suffixes.span();
  if (!is_suffix_array(old.span(), reference_slots)) return "reference::sort_suffixes gives no suffix array";
  if (widened(fast32->span()) != widened(reference_slots) || widened(fast64->span()) != widened(reference_slots)) {
    return "the fast suffix array differs from reference::sort_suffixes";
  }
  if (widened(shared32->span()) != widened(reference_slots) || widened(shared64->span()) != widened(reference_slots)) {
    return "the suffix array sorted by a team differs from reference::sort_suffixes";
  }
  if (old.span().size() <= kNaiveSortLimit && naive_suffix_array(old.span()) != widened(reference_slots)) {
    return "reference::sort_suffixes differs from the naive sort";
  }

  VectorSink reference;
  VectorSink with32;
  VectorSink with64;
  if (!reference::write_patch_stream(old.span(), new_bytes.span(), reference))
    return "reference::write_patch_stream failed";
  if (!reference::write_patch_stream<std::int32_t>(fast32->span(), old.span(), new_bytes.span(), with32) ||
      !reference::write_patch_stream<std::int64_t>(fast64->span(), old.span(), new_bytes.span(), with64)) {
    return "reference::write_patch_stream failed";
  }
  if (with32.bytes_ != reference.bytes_ || with64.bytes_ != reference.bytes_) {
    return "the search over the fast suffix array gives a different control stream";
  }
  // The fast search alone, with lanes searching ahead in chunks small
  // enough for fuzz inputs, and with worker threads.
  SearchOptions lanes;
  lanes.threads = 1;
  lanes.min_new_bytes_for_lanes = 0;
  lanes.chunk_positions = 16;
  SearchOptions threads = lanes;
  threads.threads = 3;
  threads.min_new_bytes_for_threads = 0;
  threads.min_old_bytes_for_threads = 16;
  threads.chunk_positions = 8;
  VectorSink fast_default;
  VectorSink fast_lanes;
  VectorSink fast_threads;
  VectorSink fast_shared;
  if (!write_patch_stream(old.span(), new_bytes.span(), fast_default) ||
      !write_patch_stream(old.span(), new_bytes.span(), fast_shared, threads) ||
      !write_patch_stream<std::int32_t>(fast32->span(), old.span(), new_bytes.span(), fast_lanes, lanes) ||
      !write_patch_stream<std::int64_t>(fast64->span(), old.span(), new_bytes.span(), fast_threads, threads)) {
    return "write_patch_stream failed";
  }
  if (fast_default.bytes_ != reference.bytes_ || fast_lanes.bytes_ != reference.bytes_ ||
      fast_threads.bytes_ != reference.bytes_ || fast_shared.bytes_ != reference.bytes_) {
    return "the fast search gives a different control stream";
  }

  MemorySource source(reference.bytes_, 0, false);
  ByteBuffer output;
  const IoStatus applied = apply_patch(old.span(), source, output);
  if (!applied) return "the control stream does not apply: " + applied.error().text;
  if (!std::ranges::equal(output.bytes(), new_bytes.span())) return "the patch rebuilds other bytes";
  const Outcome rebuilt = succeeded_with(Bytes(split.rest.begin(), split.rest.end()));
  if (reference_apply(old.span(), reference.bytes_) != rebuilt) {
    return "the control stream breaks the format's rules";
  }
  return {};
}

}  // namespace bindelta::fuzz
