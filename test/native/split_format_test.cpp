// The second patch format: its codecs, its header, its writer and its
// reader, and what every kind of damage to it is reported as.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "diff/split_patch_writer.h"
#include "format/content_hash.h"
#include "format/patch_header.h"
#include "format/stream_codecs.h"
#include "format/varint.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"
#include "operations/queries.h"
#include "support/bytes.h"
#include "support/control_stream.h"
#include "support/split_patches.h"
#include "support/temp_dir.h"

namespace bindelta {
namespace {

using support::Bytes;

// zero_runs is skipped where single blocks are encoded directly and is exercised by the test that
// rebuilds whole patches.
constexpr StreamCodec kCodecs[] = {StreamCodec::stored, StreamCodec::zstd, StreamCodec::lzma2, StreamCodec::bzip2,
                                   StreamCodec::zero_runs};

// Sparse bytes, as the difference stream of a small change is.
Bytes sparse(std::size_t count, std::uint32_t seed) {
  // The count must not be 0, because positions are taken modulo it below.
  Bytes bytes(count, 0);
  const Bytes noise = support::random_bytes(count / 16 + 1, seed);
  // Places about one nonzero byte in every 16: the offset within a group is 0 to 6, and the | 1
  // keeps a noise byte of 0 from vanishing. The last group may run past the end, so it wraps: for
  // a count of 900, i = 56 starts at 896 and an offset of 5 lands on 1.
  for (std::size_t i = 0; i < noise.size(); ++i) bytes[(i * 16 + noise[i] % 7) % count] = noise[i] | 1;
  return bytes;
}

// Decodes `packed` feeding it `step` bytes at a time into an output of
// `room` bytes a call, as a reader's refills and a consumer's reads cut it.
Bytes decode_in_steps(StreamCodec codec, const PackedBlock& packed, std::size_t raw_size, std::size_t step,
                      std::size_t room) {
  auto decoder = open_decoder(codec == StreamCodec::zero_runs ? StreamCodec::lzma2 : codec, raw_size);
  EXPECT_TRUE(decoder);
  Bytes out;
  std::vector<std::uint8_t> buffer(room);
  std::span<const std::uint8_t> input(packed.bytes.data(), packed.bytes.size());
  // The bound ends the loop when a decoder stops making progress. It has to stay above the number
  // of packed bytes, since steps of one byte need at least one call for each of them.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    // Once the input is used up, the decoder is still called with an empty span, so that output it
    // holds back for lack of room can come out.
    auto result = (*decoder)->decode(input.first(std::min(step, input.size())), buffer);
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    if (!result) break;
    // Only the consumed bytes are dropped; what the decoder left is offered again at the next
    // call.
    input = input.subspan(result->consumed);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result->produced));
    if (result->ended) {
      // The end must fall exactly on the last packed byte, so trailing bytes count as a failure.
      EXPECT_TRUE(input.empty());
      break;
    }
  }
  return out;
}

TEST(SplitFormatCodecs, EachCodecRoundTripsEveryShapeInAnySteps) {
  // The shapes cover no bytes at all, a single byte, one long run, noise that does not compress,
  // scattered nonzero bytes, and text over a small alphabet.
  const std::vector<Bytes> shapes = {{},
                                     support::bytes_of("x"),
                                     Bytes(70'000, 0),
                                     support::random_bytes(50'000, 7),
                                     sparse(200'000, 3),
                                     support::random_text(100'000, 4, 9)};
  for (const StreamCodec codec : kCodecs) {
    if (codec == StreamCodec::zero_runs) continue;  // two parts: the whole-patch cases below
    for (const Bytes& raw : shapes) {
      auto packed = encode_block(codec, raw, CodecSettings{3, 2, false});
      ASSERT_TRUE(packed) << "codec " << int(codec) << ", " << raw.size() << " bytes: " << packed.error().text;
      // The first pair feeds one byte at a time and has room for 7, so output must be carried over
      // between calls. The second has room for 1 MiB, more than the largest shape of 200,000
      // bytes, so only the input is cut.
      for (const auto& [step, room] :
           {std::pair{std::size_t{1}, std::size_t{7}}, std::pair{std::size_t{65536}, std::size_t{1} << 20}}) {
        EXPECT_EQ(decode_in_steps(codec, *packed, raw.size(), step, room), raw)
            << "codec " << int(codec) << ", " << raw.size() << " bytes, steps of " << step;
      }
    }
  }
}

TEST(SplitFormatCodecs, AnLzma2DictionaryAboveWhatTheBlockNeedsIsRefused) {
  const Bytes raw(100'000, 'a');
  auto packed = encode_block(StreamCodec::lzma2, raw, CodecSettings{3, 9, false});
  ASSERT_TRUE(packed);
  // Opening succeeds even with the false size; the refusal comes from the first decode call, when
  // the packed data is read.
  auto decoder = open_decoder(StreamCodec::lzma2, 1000);  // a header that claims a small block
  ASSERT_TRUE(decoder);
  // The 64 KiB of room is far above the claimed 1000 bytes, so a lack of output space cannot be
  // what makes the call fail.
  std::vector<std::uint8_t> out(1 << 16);
  auto step = (*decoder)->decode(std::span(packed->bytes.data(), packed->bytes.size()), out);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind, IoErrorKind::invalid_data);
}

TEST(SplitFormatVarints, RoundTripAndRefuseOverlongEncodings) {
  // 127 is the last value that fits in one byte of 7 payload bits, 128 the first that needs two,
  // and the largest 64-bit value needs ten.
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, ~std::uint64_t{0}}) {
    VarintReader reader;
    std::optional<std::uint64_t> got;
    // Each byte overwrites the result, so the value has to come out exactly at the last byte fed.
    for (const std::uint8_t byte : encode_varint(value).span()) got = reader.feed(byte);
    EXPECT_EQ(got, value);
    EXPECT_FALSE(reader.overlong());
  }
  // The two extremes are included because INT64_MIN has no positive counterpart, so a mapping that
  // negates its input would overflow there.
  for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(unzigzag(zigzag(value)), value);
  }
  VarintReader reader;
  // Every 0xFF announces a further byte, so after ten of them, the most a 64-bit value needs, the
  // number still has not ended.
  for (int i = 0; i < 10; ++i) (void)reader.feed(0xFF);
  EXPECT_TRUE(reader.overlong());
}

// A stream that walks over the old bytes: every entry adds, copies and
// seeks, so that all three streams carry bytes.
struct Pair {
  Bytes old;
  Bytes next;
  // The entries that turn old into next; next is computed separately in edited_pair, so a rebuild
  // can be compared with it.
  Bytes stream;
};

Pair edited_pair() {
  Pair pair;
  pair.old = support::random_bytes(40'000, 11);
  support::ControlStream stream;
  // Runs 40 times. An entry adds 900 bytes, which moves the old position by 900, and then seeks
  // 100 further, so the position stays in step with at. Every round yields 937 new bytes, 37,480
  // in all.
  for (std::size_t at = 0; at + 1000 <= pair.old.size(); at += 1000) {
    Bytes diff = sparse(900, static_cast<std::uint32_t>(at));
    const Bytes literal = support::random_text(37, 3, static_cast<std::uint32_t>(at));
    // The difference bytes must come before the literal bytes, in the order the entry's lengths
    // name them.
    stream.entry(900, literal.size(), 100).data(diff).data(literal);
    // The sum wraps modulo 256, as adding a difference byte to an old byte does: 250 + 10 gives 4.
    for (std::size_t i = 0; i < 900; ++i) pair.next.push_back(static_cast<std::uint8_t>(pair.old[at + i] + diff[i]));
    pair.next.insert(pair.next.end(), literal.begin(), literal.end());
  }
  pair.stream = stream.bytes();
  return pair;
}

TEST(SplitFormatReader, RebuildsFromEveryCodecAndBlockSize) {
  const Pair pair = edited_pair();
  for (const StreamCodec codec : kCodecs) {
    // Blocks of one byte cut the streams at every position, 333 leaves uneven last blocks, and 1
    // MiB is larger than any of the streams, so each fits in one block.
    for (const std::size_t block : {std::size_t{1}, std::size_t{333}, std::size_t{1} << 20}) {
      const Bytes patch = support::split_patch(pair.old, pair.next, pair.stream, codec, block);
      auto rebuilt = patch_bytes(pair.old, patch, ~std::uint64_t{0});
      ASSERT_TRUE(rebuilt) << "codec " << int(codec) << ", blocks of " << block << ": " << rebuilt.error().reason;
      EXPECT_EQ(Bytes(rebuilt->data(), rebuilt->data() + rebuilt->size()), pair.next);
    }
  }
}

TEST(SplitFormatWriter, BothSearchesRoundTripAtLowAndHighLevels) {
  const Bytes old = support::random_text(300'000, 8, 5);
  Bytes next = old;
  // Removing 4000 bytes shifts everything behind them, so later matches lie at another offset. The
  // flipped bits below then leave long near matches with single differing bytes.
  next.erase(next.begin() + 1000, next.begin() + 5000);
  for (std::size_t i = 20'000; i < next.size(); i += 997) next[i] ^= 0x40;
  // Besides the edited text, the pairs cover both sides empty, only one side empty, and identical
  // inputs.
  const std::vector<std::pair<Bytes, Bytes>> pairs = {{old, next}, {{}, {}}, {{}, old}, {old, {}}, {old, old}};
  for (const auto& [from, to] : pairs) {
    for (const SearchKind search : {SearchKind::bsdiff, SearchKind::compact}) {
      for (const int level : {1, 19}) {
        DiffSettings settings;
        settings.format = 2;
        settings.search = search;
        settings.compression.level = level;
        settings.level_given = true;
        auto patch = diff_bytes(from, nullptr, to, settings, ~std::uint64_t{0});
        ASSERT_TRUE(patch) << patch.error().reason;
        ASSERT_TRUE(is_patch_header(patch->bytes()));
        auto rebuilt = patch_bytes(from, patch->bytes(), ~std::uint64_t{0});
        ASSERT_TRUE(rebuilt) << rebuilt.error().reason;
        EXPECT_EQ(Bytes(rebuilt->data(), rebuilt->data() + rebuilt->size()), to);
      }
    }
  }
}

// Two builds of an x86-64 executable: the search sees both with their code
// rewritten, and the reader turns the rebuilt bytes back.
TEST(SplitFormatWriter, X86ExecutablesAreTransformedAndRebuiltExactly) {
  // Resolves to fixtures/executables beside the native directory. It is built from the path given
  // to the compiler, so the source tree has to be reachable when the test runs.
  const auto fixture = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "executables";
  const Bytes elf = support::file_prefix((fixture / "small.elf").c_str(), 1 << 20);
  // Guards the write at 0x1010 below, and also fails the test when the fixture could not be read.
  ASSERT_GT(elf.size(), 0x1100U);
  Bytes next = elf;
  // A RIP-relative address (48 8D 05) whose target moved, inside the code.
  const std::uint8_t lea[] = {0x48, 0x8D, 0x05, 0x10, 0x20, 0x00, 0x00};
  // Overwrites seven bytes without shifting the rest. The displacement bytes 10 20 00 00 are
  // little-endian for 0x2010 and count from the end of the instruction, so in file offsets the
  // target is 0x1010 + 7 + 0x2010 = 0x3027.
  std::copy(std::begin(lea), std::end(lea), next.begin() + 0x1010);
  // Makes the two sizes differ by one, so the rebuilt file must also get its own length right.
  next.push_back(0x90);
  DiffSettings settings;
  settings.format = 2;
  settings.search = SearchKind::compact;
  auto patch = diff_bytes(elf, nullptr, next, settings, ~std::uint64_t{0});
  ASSERT_TRUE(patch) << patch.error().reason;
  // Byte 60 of the header holds the transform id. The offset is written out here, so a change of
  // the header layout must be followed in this test.
  EXPECT_EQ(patch->bytes()[60], static_cast<std::uint8_t>(TransformId::x86_64));
  auto rebuilt = patch_bytes(elf, patch->bytes(), ~std::uint64_t{0});
  ASSERT_TRUE(rebuilt) << rebuilt.error().reason;
  EXPECT_EQ(Bytes(rebuilt->data(), rebuilt->data() + rebuilt->size()), next);
  // Plain data is searched as it is.
  const Pair pair = edited_pair();
  auto plain = diff_bytes(pair.old, nullptr, pair.next, settings, ~std::uint64_t{0});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes()[60], static_cast<std::uint8_t>(TransformId::none));
}

TEST(SplitFormatWriter, BlocksAreAsEqualAsTheirCountAllows) {
  // An empty stream still gets a block size of 1, so dividing by the result is always defined.
  EXPECT_EQ(split_block_size(0, 19), 1U);
  EXPECT_EQ(split_block_size(1000, 19), 1000U);
  EXPECT_EQ(split_block_size(kSplitBlockSize, 22), kSplitBlockSize);
  // Two bytes too many for one block give two blocks of equal size, not one full block and a tiny
  // one.
  EXPECT_EQ(split_block_size(kSplitBlockSize + 2, 22), kSplitBlockSize / 2 + 1);
  // Below level 20, a stream of a few MiB in up to four blocks of 2 MiB or more.
  EXPECT_EQ(split_block_size(3 * kMinParallelBlock - 1, 19), (3 * kMinParallelBlock - 1 + 1) / 2);
  // Eight minimum blocks would fit, but the count stops at four, so each is twice the minimum.
  EXPECT_EQ(split_block_size(8 * kMinParallelBlock, 19), 2 * kMinParallelBlock);
  EXPECT_EQ(split_block_size(kSplitBlockSize + 2, 19), kSplitBlockSize / 2 + 1);
  // Three full blocks are needed by size alone, and the result stays at the upper limit.
  EXPECT_EQ(split_block_size(3 * kSplitBlockSize, 19), kSplitBlockSize);
}

TEST(SplitFormatWriter, LevelsMapOntoTheCodecs) {
  EXPECT_EQ(split_codec_choice(1).codecs.lzma2_preset, 1U);
  // Levels 9 and 10 are the two sides of the limit up to which zstd is tried as well.
  EXPECT_TRUE(split_codec_choice(9).try_zstd);
  EXPECT_FALSE(split_codec_choice(10).try_zstd);
  EXPECT_EQ(split_codec_choice(18).codecs.lzma2_preset, 9U);
  // Levels 18 and 19 are the two sides of the extreme setting; the preset has already reached 9 at
  // level 18.
  EXPECT_FALSE(split_codec_choice(18).codecs.lzma2_extreme);
  EXPECT_TRUE(split_codec_choice(19).codecs.lzma2_extreme);
}

// What each damage is reported as: the reason a caller acts on.
struct Damage {
  const char* name;
  // Edits the patch in place. The header size lets an edit be placed from the header's end, where
  // the seal lies and the packed blocks begin.
  void (*apply)(Bytes& patch, std::size_t header_size);
  const char* reason;
};

void store32(Bytes& patch, std::size_t at, std::uint32_t value) {
  // Writes the lowest byte first: 1 << 20 is stored as 00 00 10 00. All four bytes must already
  // lie within the patch.
  for (int i = 0; i < 4; ++i) patch[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The edits rely on the layout: version at 4, header size at 8, old size at 12, and the seal as
// the header's last bytes. A header size of 1 << 30 breaks the limit and is corrupt, while 1 << 20
// is allowed but runs past the end, so it counts as truncated. A changed old size is reported as
// corruption and not as a wrong old file, because the header is verified before its values are
// compared with the files.
const Damage kDamages[] = {
    {"a later version", [](Bytes& p, std::size_t) { store32(p, 4, 3); }, "TRAILER_VERSION"},
    {"a header size below the fixed part", [](Bytes& p, std::size_t) { store32(p, 8, 20); }, "PATCH_CORRUPT"},
    {"a header size above the limit", [](Bytes& p, std::size_t) { store32(p, 8, 1u << 30); }, "PATCH_CORRUPT"},
    {"a header size past the patch", [](Bytes& p, std::size_t) { store32(p, 8, 1u << 20); }, "PATCH_TRUNCATED"},
    {"an old size changed", [](Bytes& p, std::size_t) { p[12] ^= 1; }, "PATCH_CORRUPT"},
    {"a new hash changed", [](Bytes& p, std::size_t) { p[50] ^= 1; }, "PATCH_CORRUPT"},
    {"a block list changed", [](Bytes& p, std::size_t h) { p[h - 10] ^= 1; }, "PATCH_CORRUPT"},
    {"the seal changed", [](Bytes& p, std::size_t h) { p[h - 1] ^= 0x80; }, "PATCH_CORRUPT"},
    {"cut inside the header", [](Bytes& p, std::size_t h) { p.resize(h - 1); }, "PATCH_TRUNCATED"},
    {"cut inside the lead", [](Bytes& p, std::size_t) { p.resize(6); }, "PATCH_TRUNCATED"},
    {"cut in the last block", [](Bytes& p, std::size_t) { p.pop_back(); }, "PATCH_TRUNCATED"},
    {"a byte after the last block", [](Bytes& p, std::size_t) { p.push_back(0); }, "PATCH_CORRUPT"},
    {"a packed byte changed", [](Bytes& p, std::size_t h) { p[h + 3] ^= 0x55; }, "PATCH_CORRUPT"},
};

TEST(SplitFormatReader, EveryDamageFailsWithItsReason) {
  const Pair pair = edited_pair();
  const Bytes good = support::split_patch(pair.old, pair.next, pair.stream, StreamCodec::lzma2, 4096);
  // Only the lead is passed, which is enough to learn how long the whole header is.
  auto header_size = header_size_of(std::span(good).first<kPatchHeaderLead>());
  ASSERT_TRUE(header_size);
  for (const Damage& damage : kDamages) {
    // Every damage starts from a fresh copy, so the edits do not add up.
    Bytes patch = good;
    damage.apply(patch, *header_size);
    auto rebuilt = patch_bytes(pair.old, patch, ~std::uint64_t{0});
    ASSERT_FALSE(rebuilt) << damage.name;
    EXPECT_EQ(failure_reason_name(rebuilt.error().kind), damage.reason)
        << damage.name << ": " << rebuilt.error().reason;
  }
}

TEST(SplitFormatReader, TheFilesAreCheckedAgainstTheHeader) {
  const Pair pair = edited_pair();
  Bytes other_old = pair.old;
  // The size stays the same, so only the hash in the header can tell the two old files apart.
  other_old[5] ^= 1;
  const Bytes patch = support::split_patch(pair.old, pair.next, pair.stream, StreamCodec::stored, 4096);
  auto wrong_old = patch_bytes(other_old, patch, ~std::uint64_t{0});
  ASSERT_FALSE(wrong_old);
  EXPECT_EQ(wrong_old.error().kind, IoErrorKind::old_file_mismatch);
  // A stored literal changed rebuilds other bytes than the header names.
  Bytes wrong_new = pair.next;
  wrong_new[0] ^= 1;
  // The header is made for wrong_new while the stream still yields pair.next. Both have the same
  // length, so the mismatch appears only once the rebuilt bytes are hashed.
  const Bytes mislabelled = support::split_patch(pair.old, wrong_new, pair.stream, StreamCodec::stored, 4096);
  auto rebuilt = patch_bytes(pair.old, mislabelled, ~std::uint64_t{0});
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().kind, IoErrorKind::new_file_mismatch);
}

TEST(SplitFormatReader, StreamsThatEndApartAreCorrupt) {
  // A header whose literal stream carries 4 bytes where the triples take 3.
  PatchHeader header;
  // The old file is empty and the new one is "abc", which is also what the first three literal
  // bytes spell; the fourth is the surplus.
  header.files = PatchTrailer{0, hash_of({}), 3, hash_of(support::bytes_of("abc"))};
  // One entry: add 0 bytes, copy 3 literal bytes, seek by 0.
  const Bytes triples = {0, 3, 0};
  // Index 0 is the triples and index 2 the literals. The difference stream between them gets no
  // blocks, since the entry adds nothing.
  for (const auto& [which, raw] : {std::pair{0, triples}, std::pair{2, support::bytes_of("abcd")}}) {
    header.blocks[which] = *HeapArray<BlockEntry>::zeroed(1);
    header.blocks[which][0] = BlockEntry{StreamCodec::stored, raw.size(), raw.size(), 0};
  }
  auto encoded = encode_patch_header(header);
  ASSERT_TRUE(encoded);
  Bytes patch(encoded->data(), encoded->data() + encoded->size());
  // Block bytes follow the header in stream order, so the triples have to come before the
  // literals.
  patch = support::joined(support::joined(patch, triples), support::bytes_of("abcd"));
  auto rebuilt = patch_bytes({}, patch, ~std::uint64_t{0});
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().kind, IoErrorKind::invalid_data);
}

TEST(SplitFormatQueries, ReadPatchInfoTellsTheFormatAndTheFiles) {
  support::TempDir dir;
  const Pair pair = edited_pair();
  const Bytes patch = support::split_patch(pair.old, pair.next, pair.stream, StreamCodec::bzip2, 4096);
  // The size is passed along because a patch holds zero bytes, at which a C string would end.
  const std::string path =
      dir.write("patch", std::string_view(reinterpret_cast<const char*>(patch.data()), patch.size()));
  auto details = read_patch_info(path);
  ASSERT_TRUE(details) << details.error().reason;
  EXPECT_EQ(details->format, 2U);
  EXPECT_EQ(details->size, patch.size());
  ASSERT_TRUE(details->trailer);
  // The sizes and hashes come from the patch alone; neither the old nor the new file is written to
  // the directory.
  EXPECT_EQ(details->trailer->new_size, pair.next.size());
  EXPECT_EQ(details->trailer->old_hash, hash_of(pair.old));
}

}  // namespace
}  // namespace bindelta
