/*
 * Runs the patch writer and its match search on small and generated inputs and checks the stream
 * they produce. Most tests send the stream to a recording sink and turn its writes back into
 * entries, so the number and boundaries of the writes are checked as well as the bytes. Fixed
 * pairs pin exact entries, while seeded random pairs are rebuilt by a separate applier and
 * compared between 64-bit and 32-bit suffix arrays. The last test makes the sink fail at each
 * write in turn.
 */
#include "diff/reference/plain_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "diff/reference/prefix_doubling_sort.h"
#include "format/control_block.h"
#include "support/bytes.h"
#include "support/reference_applier.h"
#include "support/streams.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::RecordingSink;

// One step of the stream: add holds byte differences to be added to old at the cursor, copy holds
// new bytes taken as they are, and control gives both lengths and the seek that follows.
struct Entry {
  ControlEntry control;
  Bytes add;
  Bytes copy;
};

// Relies on the sink keeping empty writes as pieces of their own, so that each entry takes up
// exactly three. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<Entry> entries_of(const RecordingSink& sink) {
  const std::vector<Bytes> pieces = sink.pieces();
  std::vector<Entry> entries;
  EXPECT_EQ(pieces.size() % 3, 0U);
  for (std::size_t i = 0; i + 2 < pieces.size(); i += 3) {
    EXPECT_EQ(pieces[i].size(), kControlBlockSize);
    // EXPECT does not stop the loop, and decoding a piece of another size could read past its end.
    if (pieces[i].size() != kControlBlockSize) break;
    entries.push_back({decode_control(pieces[i].data()), pieces[i + 1], pieces[i + 2]});
  }
  return entries;
}

RecordingSink record(const Bytes& old, const Bytes& new_bytes) {
  RecordingSink sink;
  EXPECT_TRUE(reference::write_patch_stream(old, new_bytes, sink).has_value());
  return sink;
}

// The add bytes of an exact match, since new minus old is zero at each position.
Bytes zeros(std::size_t count) { return Bytes(count, 0); }

struct PairCase {
  std::string name;
  Bytes old;
  Bytes new_bytes;
  std::vector<Entry> entries;
};

void PrintTo(const PairCase& c, std::ostream* out) { *out << c.name; }

class EdgePairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(EdgePairs, EmitTheExpectedEntriesInThreePiecesEach) {
  const PairCase& c = GetParam();
  const RecordingSink sink = record(c.old, c.new_bytes);
  // Fatal, so that a stream with fewer writes ends the test before the loop indexes entries by the
  // expected count.
  ASSERT_EQ(sink.writes(), 3 * c.entries.size());
  const std::vector<Entry> entries = entries_of(sink);
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const ControlEntry& expected = c.entries[i].control;
    EXPECT_EQ(entries[i].control, expected) << "entry " << i << " is (" << entries[i].control.add_length << ", "
                                            << entries[i].control.copy_length << ", " << entries[i].control.seek << ")";
    EXPECT_EQ(entries[i].add, c.entries[i].add) << "add bytes of entry " << i;
    EXPECT_EQ(entries[i].copy, c.entries[i].copy) << "copy bytes of entry " << i;
  }
}

const Bytes kLetters = bytes_of("abcdefghijklmnop");
const Bytes kAlphabet = bytes_of("abcdefghijklmnopqrstuvwxyz");
const std::string kFox = "The quick brown fox jumps over the lazy dog";

// Differences wrap modulo 256: 'c' - 'f' is 99 - 102 = -3, stored as 0xFD. Outside the replaced
// word both texts agree, which leaves zeros.
Bytes fox_to_cat_add_bytes() {
  Bytes add = zeros(kFox.size());
  const std::size_t at = kFox.find("fox");
  add[at] = 0xFD;      // 'c' - 'f'
  add[at + 1] = 0xF2;  // 'a' - 'o'
  add[at + 2] = 0xFC;  // 't' - 'x'
  return add;
}

// Seeks are relative to the cursor after the add bytes. In halves_swapped the cursor goes 0 to 10,
// reads ten bytes to 20, goes back to 0, reads ten more and returns to 0. An entry may carry no
// bytes and only move the cursor, as the first one there does. The last seek is pinned too,
// although no entry follows: identical_equal_bytes ends at 4 - 1 = 3, not at 0.
INSTANTIATE_TEST_SUITE_P(
    Pairs, EdgePairs,
    ::testing::Values(
        PairCase{"empty_new", bytes_of("abc"), {}, {}}, PairCase{"both_empty", {}, {}, {}},
        PairCase{"empty_old", {}, bytes_of("hello"), {{{0, 5, 0}, {}, bytes_of("hello")}}},
        PairCase{"prepended",
                 kLetters,
                 bytes_of("XXabcdefghijklmnop"),
                 {{{0, 2, 0}, {}, bytes_of("XX")}, {{16, 0, -16}, zeros(16), {}}}},
        PairCase{"halves_swapped",
                 bytes_of("0123456789abcdefghij"),
                 bytes_of("abcdefghij0123456789"),
                 {{{0, 0, 10}, {}, {}}, {{10, 0, -20}, zeros(10), {}}, {{10, 0, -10}, zeros(10), {}}}},
        PairCase{"truncated", kAlphabet, bytes_of("abcdefghijklm"), {{{13, 0, -13}, zeros(13), {}}}},
        PairCase{
            "extended", bytes_of("abcdefghijklm"), kAlphabet, {{{13, 13, -1}, zeros(13), bytes_of("nopqrstuvwxyz")}}},
        PairCase{
            "nothing_in_common", bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), kAlphabet, {{{0, 26, 25}, {}, kAlphabet}}},
        PairCase{"word_replaced_and_mark_appended",
                 bytes_of(kFox),
                 bytes_of("The quick brown cat jumps over the lazy dog!"),
                 {{{43, 1, -43}, fox_to_cat_add_bytes(), bytes_of("!")}}},
        PairCase{"identical_distinct_bytes", bytes_of("abc"), bytes_of("abc"), {{{3, 0, -3}, zeros(3), {}}}},
        PairCase{"identical_equal_bytes", bytes_of("aaaa"), bytes_of("aaaa"), {{{4, 0, -1}, zeros(4), {}}}}),
    [](const auto& info) { return info.param.name; });

// Two 24-byte control blocks plus 2 copy bytes and 16 add bytes make 66. Numbers are
// little-endian, and the seek of -16 is stored as magnitude 16 with the top bit of its eighth byte
// set, not as two's complement.
TEST(PatchStream, WorkedExampleIsSixtySixBytes) {
  const Bytes expected{0, 0, 0,    0,    0,  0,    0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,
                       0, 0, 0x58, 0x58, 16, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0,
                       0, 0, 0,    0,    0,  0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0};
  EXPECT_EQ(record(kLetters, bytes_of("XXabcdefghijklmnop")).bytes(), expected);
}

// The sorted suffixes start at 4 (the empty one), 3, 2, 1, 0. At scan 0 the suffix at 0 would
// match all four bytes, yet the expected answer is position 3 with length 1, because a suffix that
// is a prefix of the wanted text sends the search lower. A search that returned the longest match
// would change the stream.
TEST(FindMatch, PrefixSuffixSendsTheSearchLowerForEqualBytes) {
  const Bytes same = bytes_of("aaaa");
  auto arrays = reference::sort_suffixes(same);
  ASSERT_TRUE(arrays.has_value());
  const std::span<const std::int64_t> suffixes = arrays->suffixes.span();
  for (std::uint64_t scan = 0; scan < same.size(); ++scan) {
    EXPECT_EQ(reference::find_match(suffixes, same, same, scan), (Match{3, 1})) << "scan " << scan;
  }
}

TEST(FindMatch, FindsTheLongestMatchOfDistinctText) {
  const Bytes old = bytes_of("xyzabcdefuvw");
  const Bytes new_bytes = bytes_of("--abcdeQ");
  auto arrays = reference::sort_suffixes(old);
  ASSERT_TRUE(arrays.has_value());
  EXPECT_EQ(reference::find_match<std::int64_t>(arrays->suffixes.span(), old, new_bytes, 2), (Match{3, 5}));
  // Scan 7 is the 'Q', which old lacks. Only the length is checked, leaving the position of an
  // empty match open.
  EXPECT_EQ(reference::find_match<std::int64_t>(arrays->suffixes.span(), old, new_bytes, 7).length, 0U);
}

// The recorded stream rebuilds new under the format's rules, and every old
// cursor lies inside old, as a writer's seeks always should.
::testing::AssertionResult rebuilds(const Bytes& old, const Bytes& new_bytes, const RecordingSink& sink) {
  const support::Outcome outcome = support::reference_apply(old, sink.bytes());
  if (outcome != support::succeeded_with(new_bytes)) {
    return ::testing::AssertionFailure() << "the stream gives " << support::describe(outcome);
  }
  // Only add bytes and seeks move the cursor, as copy bytes do not come from old. It is signed so
  // that a seek before the start shows up as negative; resting exactly at the end of old is
  // allowed.
  std::int64_t cursor = 0;
  for (const Entry& entry : entries_of(sink)) {
    cursor += static_cast<std::int64_t>(entry.control.add_length) + entry.control.seek;
    if (cursor < 0 || cursor > static_cast<std::int64_t>(old.size())) {
      return ::testing::AssertionFailure() << "cursor " << cursor << " outside old";
    }
  }
  return ::testing::AssertionSuccess();
}

// An old file and a new one made from it by small edits, moved blocks and
// inserted noise, as between two builds of one program.
std::pair<Bytes, Bytes> similar_pair(std::uint32_t seed, std::size_t size, unsigned alphabet) {
  // Raw generator output with a modulo keeps a pair reproducible from its seed, since the standard
  // fixes the sequence of mt19937 but not the results of its distributions.
  std::mt19937 generator(seed);
  Bytes old(size);
  for (auto& byte : old) byte = static_cast<std::uint8_t>(generator() % alphabet);
  Bytes new_bytes;
  std::size_t at = 0;
  while (at < old.size()) {
    // At least 1, so the loop ends, and never more than what is left of old.
    const std::size_t length = std::min<std::size_t>(old.size() - at, 1 + generator() % 200);
    switch (generator() % 4) {
      case 0:  // copied with a few bytes changed
        for (std::size_t i = 0; i < length; ++i) {
          new_bytes.push_back(generator() % 16 == 0 ? static_cast<std::uint8_t>(generator()) : old[at + i]);
        }
        break;
      // Falls through to the plain copy, so the noise comes on top of the block instead of
      // replacing it.
      case 1:  // noise inserted
        for (std::size_t i = 0; i < length / 4; ++i) new_bytes.push_back(static_cast<std::uint8_t>(generator()));
        [[fallthrough]];
      case 2:  // copied unchanged
        new_bytes.insert(new_bytes.end(), old.begin() + at, old.begin() + at + length);
        break;
      default: {  // a block from elsewhere in old
        // The + 1 lets the block end exactly at the end of old and avoids a modulo by zero when
        // length is the whole size.
        const std::size_t from = generator() % (old.size() - length + 1);
        new_bytes.insert(new_bytes.end(), old.begin() + from, old.begin() + from + length);
      }
    }
    at += length;
  }
  return {old, new_bytes};
}

TEST(PatchStream, RandomSimilarPairsRebuildAndAgreeForBothIndexWidths) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    const auto [old, new_bytes] = similar_pair(seed, 500 + 300 * seed, seed % 3 == 0 ? 4 : 256);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RecordingSink wide = record(old, new_bytes);
    EXPECT_TRUE(rebuilds(old, new_bytes, wide));

    auto arrays = reference::sort_suffixes(old);
    ASSERT_TRUE(arrays.has_value());
    // Narrowing loses nothing here: old has at most 500 + 300 * 24 = 7700 bytes.
    std::vector<std::int32_t> narrow_suffixes(arrays->suffixes.span().begin(), arrays->suffixes.span().end());
    RecordingSink narrow;
    ASSERT_TRUE(reference::write_patch_stream<std::int32_t>(narrow_suffixes, old, new_bytes, narrow).has_value());
    // Comparing pieces, not joined bytes, also holds the write boundaries equal.
    EXPECT_EQ(narrow.pieces(), wide.pieces());
  }
}

TEST(PatchStream, StopsAtTheFirstSinkFailureAndReturnsItUnchanged) {
  const Bytes old = bytes_of("0123456789abcdefghij");
  const Bytes new_bytes = bytes_of("abcdefghij0123456789");  // three entries, nine pieces
  for (std::size_t fail_at = 1; fail_at <= 9; ++fail_at) {
    // The sink accepts fail_at - 1 writes and fails the next. A count of exactly fail_at
    // afterwards shows that nothing was written once the error came back.
    support::FailingSink sink(fail_at - 1, IoError{IoErrorKind::system, "No space left", 28});
    const IoStatus result = reference::write_patch_stream(old, new_bytes, sink);
    ASSERT_FALSE(result.has_value()) << fail_at;
    EXPECT_EQ(result.error().kind, IoErrorKind::system);
    EXPECT_EQ(result.error().text, "No space left");
    EXPECT_EQ(result.error().os_error, 28);
    EXPECT_EQ(sink.writes(), fail_at);
  }
}

}  // namespace
}  // namespace bindelta
