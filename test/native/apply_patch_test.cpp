#include "patch/apply_patch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/memory_sink.h"
#include "base/old_bytes.h"
#include "files/old_file_reader.h"
#include "format/control_block.h"
#include "support/bytes.h"
#include "support/control_stream.h"
#include "support/hostile_streams.h"
#include "support/reference_applier.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::ControlStream;
using support::Outcome;
using support::ScriptedSource;
using support::succeeded_with;
using support::worked_example;

// The old bytes for the worked example and for every hostile stream; the expected outcomes in the
// table hold only against these.
const Bytes kLetters = bytes_of(support::kHostileOld);

// One row of the table: applying `stream` to `old` must give `expected`, which is either the
// output bytes or an error kind with its text.
struct StreamCase {
  std::string name;
  Bytes old;
  Bytes stream;
  Outcome expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StreamCase. Failures then print the name instead of the raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

// Streams that apply, and the few refusals that need other old bytes than
// the hostile catalogue's; then the whole catalogue.
std::vector<StreamCase> stream_cases() {
  const Bytes abcd = bytes_of("abcd");
  const auto success = [](std::string_view output) { return succeeded_with(bytes_of(output)); };
  // Some rows traced: AdditionsWrap adds 0xff + 0x01 = 0x100, kept as 0x00.
  // EmptyEntryOnlyMovesCursor seeks to 2, so two zero deltas give "cd". CursorPastEndInLastEntry
  // leaves the cursor at 10 in 4 old bytes, which passes because no entry follows to check it.
  // SeekWithOnlySignBitMovesByZero stays at 2 after "ab", and deltas of 1 turn "cd" into "de".
  std::vector<StreamCase> cases = {
      {"EmptyStream", abcd, {}, success("")},
      {"WorkedExample", kLetters, worked_example().bytes(), success("XXabcdefghijklmnop")},
      {"EndsRightAfterCopyBytes", kLetters, worked_example().cut(26).bytes(), success("XX")},
      {"AdditionsWrap",
       {0xff, 0x01},
       ControlStream().entry(2, 0, 0).data(Bytes{0x01, 0xff}).bytes(),
       succeeded_with(Bytes{0x00, 0x00})},
      {"AddRangePastEmptyOld",
       {},
       ControlStream().entry(1, 0, 0).zeros(1).bytes(),
       support::failed_with(IoErrorKind::unexpected_end, texts::kUnexpectedEnd)},
      {"CopyOnlyOnEmptyOld",
       {},
       ControlStream().entry(0, 3, 0).data("abc").entry(0, 2, 0).data("de").bytes(),
       success("abcde")},
      {"EmptyEntryOnlyMovesCursor", abcd, ControlStream().entry(0, 0, 2).entry(2, 0, 0).zeros(2).bytes(),
       success("cd")},
      {"CursorPastEndInLastEntry", abcd, ControlStream().entry(0, 1, 10).data("x").bytes(), success("x")},
      {"CursorAtEndThenEmptyAdd", abcd, ControlStream().entry(4, 0, 0).zeros(4).entry(0, 1, 0).data("z").bytes(),
       success("abcdz")},
      {"SeekToTheLargestCursorIsAccepted", abcd, ControlStream().entry(0, 0, support::kMaxI64).bytes(), success("")},
      {"SeekWithOnlySignBitMovesByZero", abcd,
       ControlStream().raw(2, 0, support::kSignBit).zeros(2).entry(2, 0, 0).data(Bytes{1, 1}).bytes(), success("abde")},
  };
  // Hostile names join the same table, so they must differ from those above: test names within a
  // suite have to be unique.
  for (const support::HostileStream& hostile : support::hostile_streams()) {
    cases.push_back({hostile.name, kLetters, hostile.stream, support::failed_with(hostile.kind, hostile.text)});
  }
  return cases;
}

// How the source hands over the stream.
enum class Delivery { whole, bytewise_with_eintr };

ScriptedSource source_for(const Bytes& stream, Delivery delivery) {
  switch (delivery) {
    case Delivery::whole: return ScriptedSource(stream);
    case Delivery::bytewise_with_eintr: return ScriptedSource(stream, 1, 2, system_error(EINTR));
  }
  return ScriptedSource(stream);
}

// Where the old bytes come from: memory, or a file read in stretches of 2
// bytes, its adds deferred in one block and settled every 3 rebuilt bytes
// (so that adds are split, settled early and batches end inside entries),
// or read as patch and verify read it.
enum class Old { span, tiny_stretches, file };

class ApplyPatchTest : public ::testing::TestWithParam<std::tuple<StreamCase, Delivery, Old>> {};

TEST_P(ApplyPatchTest, GivesTheExpectedOutcome) {
  const auto& [c, delivery, from] = GetParam();
  ScriptedSource source = source_for(c.stream, delivery);
  ByteBuffer output;
  MemorySink output_sink(output);
  auto file = support::memory_file(c.old);
  ASSERT_TRUE(file);
  SpanOldBytes in_memory(c.old);
  auto reader =
      OldFileReader::open(*file, c.old.size(), from == Old::tiny_stretches ? OldReadShape{1, 1, 3} : OldReadShape{});
  ASSERT_TRUE(reader);
  OldBytes& old = from == Old::span ? static_cast<OldBytes&>(in_memory) : *reader;
  const IoStatus result = apply_patch(old, source, output_sink);
  EXPECT_EQ(support::outcome_of(result, output), c.expected) << support::describe(support::outcome_of(result, output));
  if (c.expected.ok) {
    EXPECT_EQ(source.consumed(), c.stream.size());
  }
}

std::string case_name(const ::testing::TestParamInfo<ApplyPatchTest::ParamType>& info) {
  static const char* const kDelivery[] = {"Whole", "BytewiseEintr"};
  static const char* const kOld[] = {"", "_TinyStretches", "_File"};
  return std::get<0>(info.param).name + "_" + kDelivery[static_cast<int>(std::get<1>(info.param))] +
         kOld[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Streams, ApplyPatchTest,
                         ::testing::Combine(::testing::ValuesIn(stream_cases()),
                                            ::testing::Values(Delivery::whole, Delivery::bytewise_with_eintr),
                                            ::testing::Values(Old::span, Old::tiny_stretches, Old::file)),
                         case_name);

// The fuzz targets hold the applier to the reference applier; the
// reference must give what the table says, or agreement proves nothing.
class ReferenceApplier : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReferenceApplier, GivesTheExpectedOutcome) {
  const Outcome outcome = support::reference_apply(GetParam().old, GetParam().stream);
  EXPECT_EQ(outcome, GetParam().expected) << support::describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReferenceApplier, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ApplyPatch, OverflowingLengthsFailBeforeMoreIsRead) {
  ScriptedSource source(ControlStream().raw(support::kMaxU64, 1, 0).zeros(64).bytes());
  ByteBuffer output;
  MemorySink output_sink(output);
  ASSERT_FALSE(apply_patch(kLetters, source, output_sink));
  EXPECT_EQ(source.consumed(), kControlBlockSize);
}

TEST(ApplyPatch, AppendsBehindWhatTheOutputHeld) {
  ScriptedSource source(worked_example().bytes());
  ByteBuffer output;
  MemorySink output_sink(output);
  ASSERT_TRUE(output.append(bytes_of("zz")));
  ASSERT_TRUE(apply_patch(kLetters, source, output_sink));
  EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), bytes_of("zzXXabcdefghijklmnop"));
}

TEST(ApplyPatch, HugeDeclaredLengthCostsOnlyTheBytesThatArrive) {
  constexpr std::size_t kArrived = 4096;
  for (const auto& [add, copy] :
       {std::pair<std::uint64_t, std::uint64_t>{0, std::uint64_t{1} << 40}, {std::uint64_t{1} << 40, 0}}) {
    ScriptedSource source(ControlStream().entry(add, copy, 0).zeros(kArrived).bytes());
    ByteBuffer output;
    MemorySink output_sink(output);
    const IoStatus result = apply_patch(kLetters, source, output_sink);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, texts::kUnexpectedEnd);
    EXPECT_LE(output.size(), kArrived);
    EXPECT_LE(output.capacity(), 4 * kArrived);
  }
}

// An add range that old cannot hold fails before its bytes are read: a
// small patch declaring 2^31 add bytes costs no more than its own size.
TEST(ApplyPatch, AddRangeBeyondOldFailsBeforeItsBytesAreRead) {
  ScriptedSource source(ControlStream().entry(std::uint64_t{1} << 31, 0, 0).zeros(64 << 10).bytes());
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus result = apply_patch(kLetters, source, output_sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, texts::kUnexpectedEnd);
  EXPECT_EQ(output.size(), 0U);
  EXPECT_EQ(source.consumed(), kControlBlockSize);
}

// Entries that move no bytes, (0, 0, 0) and seeks alone, reach no chunk:
// a cancellation still stops them at the next entry.
TEST(ApplyPatch, EntriesThatMoveNoBytesStopAtTheNextEntryOnceCancelled) {
  ControlStream stream;
  for (int i = 0; i < 1000; ++i) stream.entry(0, 0, 0).entry(0, 0, 1).entry(0, 0, -1);
  for (const std::uint64_t after : {std::uint64_t{0}, std::uint64_t{100} * kControlBlockSize + 5}) {
    TaskControl control;
    ScriptedSource scripted(stream.bytes(), kControlBlockSize);
    support::CancellingSource source(scripted, control, after);
    support::RecordingSink output;
    const IoStatus result = apply_patch(kLetters, source, output, &control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::cancelled);
    EXPECT_LT(source.delivered_after(), kControlBlockSize) << "read an entry after the cancellation";
  }
}

TEST(ApplyPatch, SourceFailurePassesThroughUnchanged) {
  ScriptedSource source({}, 0, 1, other_error("Data corruption detected"));
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus result = apply_patch(kLetters, source, output_sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::other);
  EXPECT_EQ(result.error().text, "Data corruption detected");
}

// Cuts the old file short once the stream has delivered `after` bytes, as
// another program would while the patch is being applied.
class CuttingSource final : public ByteSource {
 public:
  CuttingSource(ByteSource& inner, const FileDescriptor& old, std::uint64_t after)
      : inner_(inner), old_(old), after_(after) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    auto count = inner_.read(destination);
    if (count) delivered_ += *count;
    if (delivered_ >= after_ && !cut_) cut_ = ::ftruncate(old_.get(), 50) == 0;
    return count;
  }

 private:
  ByteSource& inner_;
  const FileDescriptor& old_;
  std::uint64_t after_;
  std::uint64_t delivered_ = 0;
  bool cut_ = false;
};

// Adds deferred before the cut read what is left once they are settled: a
// change, never old bytes made up.
TEST(ApplyPatch, AnOldFileCutWhileThePatchIsReadFailsAsChanged) {
  support::TempDir dir;
  const std::string path = dir.write("old", std::string(100, 'o'));
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  auto reader = OldFileReader::open(file, 100);
  ASSERT_TRUE(reader);
  const Bytes stream = ControlStream().entry(10, 0, 70).zeros(10).entry(10, 0, 0).zeros(10).bytes();
  ScriptedSource scripted(stream, kControlBlockSize);
  CuttingSource source(scripted, file, kControlBlockSize + 10);
  ByteBuffer output;
  MemorySink output_sink(output);
  const IoStatus result = apply_patch(*reader, source, output_sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::input_changed);
  EXPECT_EQ(output.size(), 0U);
}

// A rebuild that fails leaves adds deferred into its batch, which it frees:
// they are dropped, so that the next rebuild from the same old file makes
// only its own (a stale add would write freed memory, which the sanitizer
// build reports).
TEST(ApplyPatch, AFailedRebuildLeavesNoDeferredAddsBehind) {
  auto file = support::memory_file(kLetters);
  ASSERT_TRUE(file);
  auto reader = OldFileReader::open(*file, kLetters.size(), {2, 1, 1 << 10});
  ASSERT_TRUE(reader);
  ScriptedSource cut(ControlStream().entry(3, 0, 0).zeros(3).entry(5, 0, 0).zeros(2).bytes());
  support::RecordingSink ignored;
  ASSERT_FALSE(apply_patch(*reader, cut, ignored));
  ScriptedSource whole(worked_example().bytes());
  ByteBuffer output;
  MemorySink output_sink(output);
  ASSERT_TRUE(apply_patch(*reader, whole, output_sink));
  EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), bytes_of("XXabcdefghijklmnop"));
}

// Long add ranges with varied bytes against a byte-by-byte reference, so
// that the vectorised combining loop is checked on every alignment, with
// the old bytes in memory and read from a file in stretches of several
// sizes, settled after batches of several sizes, with few or many adds
// kept.
TEST(ApplyPatch, LongAddRangesMatchByteByByteReference) {
  std::mt19937_64 random(42);
  Bytes old(20000);
  for (auto& byte : old) byte = static_cast<std::uint8_t>(random());
  ControlStream stream;
  Bytes expected;
  std::uint64_t cursor = 0;
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t add = random() % 700;
    const std::uint64_t copy = random() % 40;
    const std::uint64_t next = random() % (old.size() - 700);
    stream.entry(add, copy, static_cast<std::int64_t>(next) - static_cast<std::int64_t>(cursor + add));
    for (std::uint64_t k = 0; k < add; ++k) {
      const auto delta = static_cast<std::uint8_t>(random());
      stream.data(Bytes{delta});
      expected.push_back(static_cast<std::uint8_t>(delta + old[cursor + k]));
    }
    for (std::uint64_t k = 0; k < copy; ++k) {
      const auto literal = static_cast<std::uint8_t>(random());
      stream.data(Bytes{literal});
      expected.push_back(literal);
    }
    cursor = next;
  }
  auto file = support::memory_file(old);
  ASSERT_TRUE(file);
  // No shape: the old bytes in memory.
  const std::optional<OldReadShape> shapes[] = {std::nullopt, OldReadShape{0, 1, 1}, OldReadShape{3, 40, 333},
                                                OldReadShape{9, 100, 5000}, OldReadShape{12, 1 << 16, 1 << 20}};
  for (const std::optional<OldReadShape>& shape : shapes) {
    SpanOldBytes in_memory(old);
    auto reader = OldFileReader::open(*file, old.size(), shape.value_or(OldReadShape{}));
    ASSERT_TRUE(reader);
    OldBytes& old_bytes = shape ? static_cast<OldBytes&>(*reader) : in_memory;
    ScriptedSource source(stream.bytes(), 997);
    ByteBuffer output;
    MemorySink output_sink(output);
    ASSERT_TRUE(apply_patch(old_bytes, source, output_sink));
    EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), expected)
        << (shape ? shape->stretch_log : 99) << " " << (shape ? shape->gathered : 0);
  }
}

}  // namespace
}  // namespace bindelta
