#include "support/fuzz_checks.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/memory_sink.h"
#include "control/task_control.h"
#include "diff/difference_search.h"
#include "diff/reference/plain_search.h"
#include "diff/reference/prefix_doubling_sort.h"
#include "diff/suffix_array.h"
#include "files/old_file_reader.h"
#include "format/content_hash.h"
#include "format/control_block.h"
#include "format/stream_codecs.h"
#include "format/trailer.h"
#include "operations/integrity.h"
#include "operations/patch_operation.h"
#include "operations/texts.h"
#include "patch/apply_patch.h"
#include "patch/patch_stream_reader.h"
#include "support/split_patches.h"
#include "support/streams.h"
#include "support/suffix_arrays.h"
#include "support/zstd_frames.h"

namespace bindelta::support {
namespace {

struct Split {
  std::span<const std::uint8_t> old;
  std::span<const std::uint8_t> rest;
  std::uint8_t delivery = 0;
};

// Input shorter than the header gives empty spans and delivery 0, which is still a case worth
// checking. The declared length is clamped to the body: without a delivery byte, 05 00 followed by
// three more bytes declares 5, so old takes all 3 and rest is empty. The spans point into the
// input and copy nothing.
Split split_input(std::span<const std::uint8_t> input, bool with_delivery_byte) {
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

std::string mismatch(std::string_view what, const Outcome& got, const Outcome& expected) {
  return std::string(what) + ": got " + describe(got) + ", expected " + describe(expected);
}

// The frames of one level-1 compressor call each, as a quick writer makes
// them: content size in the header.
Bytes quick_frame(std::span<const std::uint8_t> content) {
  return zstd_frame(content, {.declare_size = true, .level = 1});
}

// Inputs up to this size are also sorted naively.
constexpr std::size_t kNaiveSortLimit = 256;

std::string check_suffix_arrays(std::span<const std::uint8_t> old, std::span<const std::int64_t> reference,
                                const Order& fast32, const Order& fast64) {
  if (const std::string fault = suffix_array_fault(old, reference); !fault.empty()) {
    return "reference::sort_suffixes gives no suffix array: it " + fault;
  }
  const Order expected = widened(reference);
  if (fast32 != expected || fast64 != expected) return "the fast suffix array differs from reference::sort_suffixes";
  if (old.size() <= kNaiveSortLimit && naive_suffix_array(old) != expected) {
    return "reference::sort_suffixes differs from the naive sort";
  }
  return {};
}

// A patch file as the diff writes it with integrity on: the stream in one
// checksummed frame, then the trailer naming old and new.
Bytes patch_with_trailer(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> old,
                         std::span<const std::uint8_t> new_bytes) {
  const TrailerBytes trailer =
      encode_trailer(PatchTrailer{old.size(), hash_of(old), new_bytes.size(), hash_of(new_bytes)});
  return joined(zstd_frame(stream, {.checksum = true}), trailer);
}

// Applies patch file bytes the way the patch operation does: the trailer's
// old file check before decoding, its bound on the new file while
// decoding, its new file check after. `received` (may be null) is told how
// many bytes reached the sink.
Outcome apply_checked(std::span<const std::uint8_t> old, std::span<const std::uint8_t> file_bytes,
                      std::size_t* received = nullptr) {
  const auto failed = [](const IoError& error) { return failed_with(error.kind, error.text); };
  auto file = memory_file(file_bytes);
  if (!file) return failed(file.error());
  auto trailer = read_trailer(*file);
  if (!trailer) return failed(trailer.error());
  if (*trailer) {
    SpanOldBytes old_bytes(old);
    if (auto matches = check_old_file(**trailer, old_bytes); !matches) return failed(matches.error());
  }
  auto reader = PatchStreamReader::open(std::move(*file), {.frames_end = frames_end(file_bytes.size(), *trailer)});
  if (!reader) return failed(reader.error());
  RecordingSink collected;
  HashingSink hashed(collected, *trailer);
  const IoStatus applied = apply_patch(old, *reader, hashed);
  if (received != nullptr) *received = collected.bytes().size();
  if (!applied) return failed(applied.error());
  if (auto matches = hashed.check_new_file(); !matches) return failed(matches.error());
  return succeeded_with(collected.bytes());
}

// Through the trailer: the patch rebuilds new; with one byte damaged (where
// `seed` says) it fails or still rebuilds exactly new; from any other old
// file it fails with the mismatch text.
std::string check_trailer_round_trip(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                     std::span<const std::uint8_t> stream, std::size_t seed) {
  const Bytes expected(new_bytes.begin(), new_bytes.end());
  Bytes patch = patch_with_trailer(stream, old, new_bytes);
  if (apply_checked(old, patch) != succeeded_with(expected)) return "a patch with a trailer does not rebuild new";
  // One byte more for an empty old file, one byte changed for any other.
  Bytes other(std::max<std::size_t>(old.size(), 1), 0);
  // For an empty old file nothing is copied and other stays a single zero byte, so it differs in
  // length; otherwise the length is equal and one flipped bit makes the difference.
  std::ranges::copy(old, other.begin());
  if (!old.empty()) other[seed % other.size()] ^= 0x01;
  const Outcome wrong = apply_checked(other, patch);
  if (wrong.ok || wrong.text.rfind(texts::kOldFileMismatch, 0) != 0) return "a wrong old file is not refused";
  // The mask lies between 1 and 255 and so changes the byte in every case: seed 254 gives 255,
  // seed 255 gives 1.
  patch[seed % patch.size()] ^= static_cast<std::uint8_t>(1 + seed % 255);
  const Outcome damaged = apply_checked(old, patch);
  if (damaged.ok && damaged.output != expected) return "a damaged patch with a trailer rebuilds other bytes";
  return {};
}

// Everything a reader delivers up to its end, or its first failure.
IoResult<Bytes> read_to_end(PatchStreamReader& reader) {
  Bytes all;
  Bytes buffer(4096);
  for (;;) {
    BD_TRY(count, reader.read(buffer));
    if (*count == 0) return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

struct Decoded {
  Bytes bytes;
  std::optional<PatchTrailer> trailer;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// The patch file's frames as the patch operation reads them: its trailer
// first, then the frames before it.
IoResult<Decoded> decode_file(std::span<const std::uint8_t> file_bytes) {
  BD_TRY(file, memory_file(file_bytes));
  BD_TRY(trailer, read_trailer(*file));
  BD_TRY(reader, PatchStreamReader::open(std::move(*file), {.frames_end = frames_end(file_bytes.size(), *trailer)}));
  BD_TRY(bytes, read_to_end(*reader));
  return Decoded{std::move(*bytes), *trailer};
}

// The same bytes arriving in pieces of at most `piece` bytes (0: as they
// come), the trailer known at their end.
IoResult<Decoded> decode_arriving(std::span<const std::uint8_t> file_bytes, std::size_t piece) {
  ScriptedSource pieces(file_bytes, piece);
  BD_TRY(reader, PatchStreamReader::open_arriving(pieces));
  BD_TRY(bytes, read_to_end(*reader));
  BD_TRY(trailer, trusted(reader->trailer()));
  return Decoded{std::move(*bytes), *trailer};
}

// A patch that arrives in pieces decodes as the same file does: to the
// same bytes and trailer, or both fail (their texts may differ: the file's
// trailer is judged before its frames are decoded, an arriving one after).
std::string check_arriving(std::span<const std::uint8_t> file_bytes, std::size_t piece) {
  const auto from_file = decode_file(file_bytes);
  for (const std::size_t size : {std::size_t{0}, piece}) {
    const auto arrived = decode_arriving(file_bytes, size);
    if (from_file.has_value() != arrived.has_value()) {
      return std::string("an arriving patch ") + (arrived ? "decodes where the file fails: " + from_file.error().text
                                                          : "fails where the file decodes: " + arrived.error().text);
    }
    if (from_file && *from_file != *arrived) return "an arriving patch decodes to other bytes than the file";
  }
  return {};
}

}  // namespace

int trap_on_finding(std::string_view check, const std::string& finding) {
  if (finding.empty()) return 0;
  // A string_view need not end in a null byte, so the precision limits how much of the name is
  // printed.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(check.size()), check.data(), finding.c_str());
  __builtin_trap();
}

// A trailer that names a shorter new file (a prefix of the rebuilt one)
// bounds the output: the sink never receives more than that prefix, and
// the patch fails with the new file mismatch.
std::string check_trailer_bound(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream,
                                std::span<const std::uint8_t> rebuilt, std::size_t seed) {
  if (rebuilt.empty()) return {};
  const auto named = rebuilt.first(seed % rebuilt.size());
  const PatchTrailer trailer{old.size(), hash_of(old), named.size(), hash_of(named)};
  const Bytes patch = joined(zstd_frame(stream), encode_trailer(trailer));
  std::size_t received = 0;
  const Outcome bounded = apply_checked(old, patch, &received);
  const IoError expected = new_file_mismatch(trailer);
  if (bounded != failed_with(expected.kind, expected.text)) {
    return mismatch("trailer naming a shorter new file", bounded, failed_with(expected.kind, expected.text));
  }
  if (received > named.size()) return "the output passed the new size the trailer names";
  return {};
}

// Where the entry that holds stream byte `at` ends (the stream's end for
// an entry cut short or too long to hold).
std::uint64_t end_of_entry_at(std::span<const std::uint8_t> stream, std::uint64_t at) {
  std::uint64_t start = 0;
  while (stream.size() - start >= kControlBlockSize) {
    const ControlEntry entry = decode_control(stream.data() + start);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start + kControlBlockSize, entry.add_length, &end) ||
        __builtin_add_overflow(end, entry.copy_length, &end) || end > stream.size()) {
      break;
    }
    if (at < end) return end;
    start = end;
  }
  return stream.size();
}

// A cancellation raised once `after` bytes were read ends the applier
// before the next entry: it fails as cancelled (or as the entry in progress
// fails by itself) and reads nothing past that entry.
std::string check_cancelled_apply(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream,
                                  std::uint8_t delivery, std::uint64_t after, const Outcome& expected) {
  TaskControl control;
  ScriptedSource scripted(stream, delivery & 0x7f, (delivery & 0x80) != 0 ? 3 : 0);
  CancellingSource source(scripted, control, after);
  RecordingSink output;
  const IoStatus status = apply_patch(old, source, output, &control);
  if (after > stream.size()) {
    const Outcome got = status ? succeeded_with(output.bytes()) : failed_with(status.error().kind, status.error().text);
    if (got != expected) return mismatch("never cancelled", got, expected);
    return {};
  }
  if (status) return "a cancelled application succeeded";
  const Outcome got = failed_with(status.error().kind, status.error().text);
  if (status.error().kind != IoErrorKind::cancelled && got != expected) return mismatch("cancelled", got, expected);
  if (scripted.consumed() > end_of_entry_at(stream, after == 0 ? 0 : after - 1) ||
      (after == 0 && scripted.consumed() > 0)) {
    return "a cancelled application read past the entry in progress";
  }
  return {};
}

// The old bytes read from a file in place, in stretches of 1 to 8 bytes,
// its adds deferred in one block or many and settled after 1 to 16
// gathered bytes (as `seed` says), so that adds are split at stretches,
// settled early when no block is left and settled again and again.
std::string check_apply_from_file(std::span<const std::uint8_t> old, std::span<const std::uint8_t> stream,
                                  std::uint8_t delivery, std::size_t seed, const Outcome& expected) {
  auto file = memory_file(old);
  if (!file) return "cannot make the old file: " + file.error().text;
  const OldReadShape shape{static_cast<unsigned>(seed % 4), seed / 4 % 2 == 0 ? 1 : std::size_t{1} << 12,
                           1 + seed / 8 % 16};
  auto reader = OldFileReader::open(*file, old.size(), shape);
  if (!reader) return "cannot open the old file: " + reader.error().text;
  ScriptedSource source(stream, delivery & 0x7f, (delivery & 0x80) != 0 ? 3 : 0);
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus status = apply_patch(*reader, source, output_sink);
  const Outcome got = outcome_of(status, output);
  if (got != expected) return mismatch("apply_patch on the old file", got, expected);
  return {};
}

std::string check_apply_patch(std::span<const std::uint8_t> input) {
  const Split split = split_input(input, true);
  const ExactBuffer old(split.old);
  const ExactBuffer stream(split.rest);
  ScriptedSource source(stream.span(), split.delivery & 0x7f, (split.delivery & 0x80) != 0 ? 3 : 0);
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus status = apply_patch(old.span(), source, output_sink);
  const Outcome expected = reference_apply(old.span(), stream.span());
  const Outcome got = outcome_of(status, output);
  if (got != expected) return mismatch("apply_patch", got, expected);
  if (const std::string fault =
          check_apply_from_file(old.span(), stream.span(), split.delivery, input.size(), expected);
      !fault.empty()) {
    return fault;
  }
  return check_cancelled_apply(old.span(), stream.span(), split.delivery, input.size() % (stream.span().size() + 2),
                               expected);
}

IoResult<FileApplication> apply_patch_file(std::span<const std::uint8_t> old,
                                           std::span<const std::uint8_t> file_bytes) {
  BD_TRY(file, memory_file(file_bytes));
  BD_TRY(reader, PatchStreamReader::open(std::move(*file)));
  RecordingSource recording(*reader);
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus status = apply_patch(old, recording, output_sink);
  return FileApplication{outcome_of(status, output), recording.delivered(), recording.ended(), recording.failed(),
                         recording.failure()};
}

std::string check_patch_file(std::span<const std::uint8_t> input) {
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
  // Whatever the bytes, the checked application never fails open, and a
  // trailer damaged anywhere is refused as damaged.
  (void)apply_checked(old.span(), split.rest);
  if (expected.ok) {
    Bytes patch = patch_with_trailer(split.rest, old.span(), expected.output);
    const std::size_t at = patch.size() - kTrailerSize + input.size() % kTrailerSize;
    patch[at] ^= static_cast<std::uint8_t>(1 + input.size() % 255);
    const Outcome damaged = apply_checked(old.span(), patch);
    if (damaged != failed_with(IoErrorKind::trailer_damaged, texts::kTrailerDamaged)) {
      return mismatch("damaged trailer", damaged, failed_with(IoErrorKind::trailer_damaged, texts::kTrailerDamaged));
    }
    if (const std::string fault = check_trailer_bound(old.span(), split.rest, expected.output, input.size());
        !fault.empty()) {
      return fault;
    }
    patch[at] ^= static_cast<std::uint8_t>(1 + input.size() % 255);
    if (std::string fault = check_arriving(patch, 1 + input.size() % 97); !fault.empty()) return fault;
  }
  if (std::string fault = check_arriving(split.rest, 1 + input.size() % 97); !fault.empty()) return fault;
  const std::size_t half = split.rest.size() / 2;
  const Bytes two_frames = joined(quick_frame(split.rest.first(half)), quick_frame(split.rest.subspan(half)));
  for (const Bytes& wrapped : {quick_frame(split.rest), two_frames}) {
    auto applied = apply_patch_file(old.span(), wrapped);
    if (!applied) return "cannot set up the reader: " + applied.error().text;
    if (applied->outcome != expected) return mismatch("wrapped control stream", applied->outcome, expected);
  }
  return {};
}

std::string check_round_trip(std::span<const std::uint8_t> input) {
  const Split split = split_input(input, false);
  const ExactBuffer old(split.old);
  const ExactBuffer new_bytes(split.rest);

  auto reference_sa = reference::sort_suffixes(old.span());
  auto fast32 = build_suffix_array32(old.span());
  auto fast64 = build_suffix_array64(old.span());
  if (!reference_sa || !fast32 || !fast64) return "a suffix sort failed";
  const std::string sort_fault =
      check_suffix_arrays(old.span(), reference_sa->suffixes.span(), widened(fast32->span()), widened(fast64->span()));
  if (!sort_fault.empty()) return sort_fault;

  RecordingSink reference;
  RecordingSink with32;
  RecordingSink with64;
  if (!reference::write_patch_stream(old.span(), new_bytes.span(), reference) ||
      !reference::write_patch_stream<std::int32_t>(fast32->span(), old.span(), new_bytes.span(), with32) ||
      !reference::write_patch_stream<std::int64_t>(fast64->span(), old.span(), new_bytes.span(), with64)) {
    return "reference::write_patch_stream failed";
  }
  if (with32.bytes() != reference.bytes() || with64.bytes() != reference.bytes()) {
    return "the search over the fast suffix array gives a different control stream";
  }
  // The bsdiff search alone, with lanes searching ahead in chunks small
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
  RecordingSink bsdiff_default;
  RecordingSink bsdiff_lanes;
  RecordingSink bsdiff_threads;
  if (!write_patch_stream(old.span(), new_bytes.span(), bsdiff_default) ||
      !write_patch_stream<std::int32_t>(fast32->span(), old.span(), new_bytes.span(), bsdiff_lanes, lanes) ||
      !write_patch_stream<std::int64_t>(fast64->span(), old.span(), new_bytes.span(), bsdiff_threads, threads)) {
    return "write_patch_stream failed";
  }
  if (bsdiff_default.bytes() != reference.bytes() || bsdiff_lanes.bytes() != reference.bytes() ||
      bsdiff_threads.bytes() != reference.bytes()) {
    return "the bsdiff search gives a different control stream";
  }

  // The compact search writes other entries; they must rebuild new exactly,
  // alone and with lanes and threads, and on its block path, which blocks
  // small enough for fuzz inputs and no cover threshold force.
  SearchOptions compact = lanes;
  compact.search = SearchKind::compact;
  SearchOptions compact_threads = threads;
  compact_threads.search = SearchKind::compact;
  const auto on_blocks = [](SearchOptions options, std::uint64_t block_size) {
    options.block_size = block_size;
    options.min_block_cover_percent = 0;
    options.min_block_cover_length = 0;
    return options;
  };
  for (const SearchOptions& options :
       {compact, compact_threads, on_blocks(compact, 4), on_blocks(compact_threads, 16)}) {
    RecordingSink stream;
    if (!write_patch_stream(old.span(), new_bytes.span(), stream, options)) return "the compact search failed";
    ScriptedSource compact_source(stream.bytes());
    ByteBuffer rebuilt;
    MemorySink rebuilt_sink(rebuilt);
    if (!apply_patch(old.span(), compact_source, rebuilt_sink)) return "the compact stream does not apply";
    if (!std::ranges::equal(rebuilt.bytes(), new_bytes.span())) return "the compact stream rebuilds other bytes";
    if (reference_apply(old.span(), stream.bytes()) !=
        succeeded_with(Bytes(new_bytes.span().begin(), new_bytes.span().end()))) {
      return "the compact stream breaks the format's rules";
    }
  }

  ScriptedSource source(reference.bytes());
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus applied = apply_patch(old.span(), source, output_sink);
  if (!applied) return "the control stream does not apply: " + applied.error().text;
  if (!std::ranges::equal(output.bytes(), new_bytes.span())) return "the patch rebuilds other bytes";
  if (reference_apply(old.span(), reference.bytes()) != succeeded_with(Bytes(split.rest.begin(), split.rest.end()))) {
    return "the control stream breaks the format's rules";
  }
  return check_trailer_round_trip(old.span(), new_bytes.span(), reference.bytes(), input.size() * 2654435761U);
}

}  // namespace bindelta::support

namespace bindelta::support {

std::string check_split_patch(std::span<const std::uint8_t> input) {
  const Split split = split_input(input, true);
  const ExactBuffer old(split.old);
  constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  (void)patch_bytes(old.span(), split.rest, kNoLimit);

  const auto codec = static_cast<StreamCodec>(split.delivery % kStreamCodecCount);
  const std::size_t block = 1 + std::size_t{split.delivery} / kStreamCodecCount * 97;
  const Outcome expected = reference_apply(old.span(), split.rest);
  // A stream the reference refuses is made into a patch that names an
  // empty new file, which it must fail to rebuild all the same.
  const Bytes named = expected.ok ? expected.output : Bytes{};
  const Bytes patch = split_patch(old.span(), named, split.rest, codec, block);
  if (patch.empty()) return {};
  auto rebuilt = patch_bytes(old.span(), patch, kNoLimit);
  if (expected.ok != rebuilt.has_value()) {
    return std::string("split patch: ") + (rebuilt ? "succeeded" : rebuilt.error().reason) + ", expected " +
           describe(expected);
  }
  if (rebuilt && Bytes(rebuilt->data(), rebuilt->data() + rebuilt->size()) != expected.output) {
    return "split patch rebuilt other bytes than the reference";
  }
  Bytes damaged = patch;
  damaged[(input.size() * 7919) % damaged.size()] ^= static_cast<std::uint8_t>(1 + input.size() % 255);
  auto after = patch_bytes(old.span(), damaged, kNoLimit);
  if (after && Bytes(after->data(), after->data() + after->size()) != named) {
    return "a damaged split patch rebuilt other bytes";
  }
  return {};
}

}  // namespace bindelta::support
