// The properties the fuzz targets check, shared with the native test that
// replays the seed corpora and every input that once failed. Each check
// takes one fuzz input and returns an empty string when the property holds,
// otherwise a description of the mismatch. Old and new bytes are copied
// into heap blocks of exactly their size, so that AddressSanitizer reports
// any read outside them.
//
// Input layouts, all starting with a little-endian 16-bit old length L
// (clamped to what follows):
//   apply_patch: L, one delivery byte, L old bytes, the control stream.
//     Delivery byte: bits 0-6 the largest read (0: unlimited), bit 7 makes
//     every third read fail with EINTR.
//   patch_file:  L, L old bytes, the bytes of a patch file.
//   round_trip:  L, L old bytes, the new bytes.
//   memory_operations: a mode byte, a cancellation byte, a limit byte, then
//     L, L old bytes and the rest (memory_fuzz_checks.cpp).
// Except code_transform, whose input is a whole file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "format/executable_layout.h"
#include "support/bytes.h"
#include "support/reference_applier.h"

namespace bindelta::support {

// The applier over an arbitrary old buffer and control stream agrees with
// the reference, whatever the read sizes and interruptions, also with the
// old bytes read from a file in tiny blocks; cancelled once some bytes were
// read, it stops before the next entry.
std::string check_apply_patch(std::span<const std::uint8_t> input);

// The reader and applier over arbitrary patch file bytes: whatever the
// reader delivers is applied as the reference applies it, and a failure of
// the reader is reported unchanged. The same bytes as the content of one
// valid frame, or of two frames split in the middle, apply exactly like the
// bytes themselves. A patch of those bytes with a trailer damaged in any
// byte is refused as damaged; with a trailer naming a shorter new file it
// fails as soon as the output would pass that size. Arriving in pieces, the
// bytes (and the patch with its trailer) decode as the file does.
std::string check_patch_file(std::span<const std::uint8_t> input);

// Old and new bytes through the reference sort and search, through the
// reference search over the fast sort with both index widths, and through
// the bsdiff search with and without lanes and threads: every control stream
// is the reference's, the suffix arrays are right, and applying the stream
// gives exactly new; the compact search's streams rebuild new too. As a
// patch file with a trailer it rebuilds new, is
// refused for any other old file, and with a byte damaged never rebuilds
// anything else.
std::string check_round_trip(std::span<const std::uint8_t> input);

// The in-memory operations the buffer functions call, as the addon calls
// them, by the mode byte's low bits: arbitrary patch bytes through
// patch_bytes; a control stream in a frame, with no trailer, a true one or
// one naming a shorter new file, and a copy of 2 MiB after it, through
// patch_bytes (the result is the reference applier's within the limit, the
// trailer bounds the output and the heap); old and new through diff_bytes
// and back (exact). Cancelled before or during any of these, the operation
// fails as cancelled or ends as it would have, within a second or two; with
// entries that move nothing appended, a cancelled patch ends just as soon.
std::string check_memory_operations(std::span<const std::uint8_t> input);

// Arbitrary bytes taken for a whole file: the code ranges its headers give
// lie inside it and hold together, with a machine exactly when there are
// some; the x86-64 code transform over them, and over the whole file taken
// for code, decodes back to the file in place and in small pieces, never
// holding back an instruction's length; taken for the transform's
// parameters, bytes that read are written back alike
// (code_transform_checks.cpp).
std::string check_code_transform(std::span<const std::uint8_t> input);

// The rewritten bytes of a file through the x86-64 decoding sink, in pieces
// that end at `cuts` (ascending, within the bytes) and then the rest;
// nothing when a write fails or when the sink holds back an instruction's
// length or more after a piece.
Bytes decoded_in_pieces(std::span<const std::uint8_t> rewritten, const CodeRanges& ranges,
                        std::span<const std::size_t> cuts);

// What a libFuzzer entry returns for one check's finding: 0 when it is
// empty; otherwise it prints the finding and traps.
// fuzz_split_patch: old length (2 bytes), a shape byte, old bytes, the
// rest. The rest as a patch of the second format never crashes the reader;
// as a control stream it is made into one (the shape byte chooses the
// codec and the block size), which rebuilds what the reference applier
// makes of the stream, and fails where that fails; with any one byte
// changed, it fails or still rebuilds exactly that.
std::string check_split_patch(std::span<const std::uint8_t> input);

int trap_on_finding(std::string_view check, const std::string& finding);

// A patch file through the patch stream reader and the applier, with what
// the reader delivered and how it ended.
struct FileApplication {
  Outcome outcome;
  Bytes delivered;
  bool reader_ended = false;
  bool reader_failed = false;
  IoError reader_failure;
};

IoResult<FileApplication> apply_patch_file(std::span<const std::uint8_t> old, std::span<const std::uint8_t> file_bytes);

}  // namespace bindelta::support
