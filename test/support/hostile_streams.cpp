/*
 * Builds a fixed list of malformed control streams, each paired with the error kind and text
 * expected for it. The entries are written with ControlStream and meant for an old file of 16
 * bytes, so cursor positions beyond 16 lie outside it. The list is created on the first call and
 * shared by later ones.
 */
#include "support/hostile_streams.h"

#include "support/control_stream.h"

namespace bindelta::support {
namespace {

HostileStream unexpected_end(std::string name, const ControlStream& stream) {
  return {std::move(name), stream.bytes(), IoErrorKind::unexpected_end, texts::kUnexpectedEnd};
}

HostileStream invalid_data(std::string name, const ControlStream& stream) {
  return {std::move(name), stream.bytes(), IoErrorKind::invalid_data, texts::kInvalidData};
}

std::vector<HostileStream> catalogue() {
  using S = ControlStream;
  // Some entries sit right beside a limit. The maximum minus 1, plus 1, still fits in 64 bits, so
  // it gets past the overflow check and fails for lack of bytes; 3 added bytes and a seek of -4
  // leave the cursor at -1; 26 + 23 keeps the first entry of 24 + 2 bytes and all but one byte of
  // the next block.
  return {
      // Lengths are unsigned: bit 63 makes them huge, never negative.
      unexpected_end("AddLengthWithBit63", S().raw(kSignBit | 1, 0, 0).zeros(64)),
      unexpected_end("CopyLengthWithBit63", S().raw(0, kSignBit, 0).zeros(64)),
      invalid_data("BothLengthsWithBit63", S().raw(kSignBit, kSignBit, 0)),
      invalid_data("AddPlusCopyOverflows", S().raw(kMaxU64, 1, 0).zeros(64)),
      unexpected_end("AddPlusCopyIsExactlyTheMaximum", S().raw(kMaxU64 - 1, 1, 0).zeros(64)),
      // The add bytes of a range that would overflow can never arrive, so
      // the data check speaks first.
      unexpected_end("CursorPlusAddOverflows", S().entry(0, 0, kMaxI64).raw(kSignBit + 2, 0, 0).zeros(64)),
      invalid_data("CursorPlusAddPlusSeekOverflows", S().entry(2, 0, kMaxI64).zeros(2)),
      invalid_data("SeekFarBelowZero", S().entry(2, 0, -(std::int64_t{1} << 62)).zeros(2)),
      invalid_data("SeekOfAllOnes", S().raw(0, 0, kMaxU64)),
      invalid_data("SeekJustBelowZero", S().entry(3, 0, -4).zeros(3)),
      invalid_data("NegativeCursorBeforeMoreEntries", S().entry(2, 0, -3).zeros(2).entry(0, 1, 0).data("x")),
      invalid_data("NegativeCursorInLastEntry", S().entry(1, 1, -2).zeros(1).data("x")),
      // A cursor beyond the old bytes is only wrong once an add range reads
      // there, even an empty one.
      unexpected_end("CursorFarBeyondThenEmptyAdd",
                     S().entry(0, 1, std::int64_t{1} << 40).data("x").entry(0, 1, 0).data("x")),
      unexpected_end("CursorOneBeyondThenEmptyAdd", S().entry(16, 0, 1).zeros(16).entry(0, 1, 0).data("x")),
      unexpected_end("AddRangeOneByteTooLong", S().entry(17, 0, 0).zeros(17)),
      unexpected_end("AddBytesCutShortWhileRangeIsAlsoBad", S().entry(20, 0, 0).zeros(3)),
      unexpected_end("CopyBytesCutShort", S().entry(0, 5, 0).data("xyz")),
      unexpected_end("ControlBlockCutAfter10Bytes", worked_example().cut(10)),
      unexpected_end("SecondControlBlockCut", worked_example().cut(26 + 23)),
  };
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileStream.
void PrintTo(const HostileStream& hostile, std::ostream* out) { *out << hostile.name; }

const std::vector<HostileStream>& hostile_streams() {
  static const std::vector<HostileStream> streams = catalogue();
  return streams;
}

}  // namespace bindelta::support
