#include "patch/apply_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "format/control_block.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Builds control streams entry by entry.
class Stream {
 public:
  Stream& entry(std::uint64_t add, std::uint64_t copy, std::int64_t seek) {
    const ControlBlock block = encode_control({add, copy, seek});
    bytes_.insert(bytes_.end(), block.begin(), block.end());
    return *this;
  }
  // Three raw words, for blocks that no writer would produce.
  Stream& words(std::uint64_t add, std::uint64_t copy, std::uint64_t seek) {
    for (const std::uint64_t word : {add, copy, seek}) {
      for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return *this;
  }
  Stream& data(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  Stream& data(std::string_view text) { return data(bytes_of(text)); }
  Stream& zeros(std::size_t count) { return data(Bytes(count, 0)); }
  Stream& cut(std::size_t length) {
    bytes_.resize(length);
    return *this;
  }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A control stream in memory, delivered at most `chunk` bytes per read; with
// `interrupt_every` n, every n-th read fails with `interruption` instead.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(Bytes bytes, std::size_t chunk = SIZE_MAX, int interrupt_every = 0, IoError interruption = {})
      : bytes_(std::move(bytes)),
        chunk_(chunk),
        interrupt_every_(interrupt_every),
        interruption_(std::move(interruption)) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> destination) noexcept override {
    ++reads_;
    if (interrupt_every_ > 0 && reads_ % interrupt_every_ == 0) return std::unexpected(interruption_);
    const std::size_t count = std::min({destination.size(), chunk_, bytes_.size() - position_});
    if (count > 0) std::memcpy(destination.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

  [[nodiscard]] std::size_t consumed() const { return position_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  int interrupt_every_;
  IoError interruption_;
  std::size_t position_ = 0;
  int reads_ = 0;
};

Bytes alphabet() { return bytes_of("abcdefghijklmnop"); }

Stream worked_example() { return Stream().entry(0, 2, 0).data("XX").entry(16, 0, -16).zeros(16); }

struct Outcome {
  bool ok = true;
  Bytes output;  // when ok
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
};

Outcome success(Bytes output) { return {true, std::move(output), {}, {}}; }
Outcome success(std::string_view output) { return success(bytes_of(output)); }
Outcome failure(IoErrorKind kind) {
  return {
      false, {}, kind, std::string(kind == IoErrorKind::invalid_data ? texts::kInvalidData : texts::kUnexpectedEnd)};
}
const Outcome kUnexpectedEnd = failure(IoErrorKind::unexpected_end);
const Outcome kInvalidData = failure(IoErrorKind::invalid_data);

struct StreamCase {
  std::string name;
  Bytes old;
  Bytes stream;
  Outcome expected;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

// How the source hands over the stream.
enum class Delivery { whole, bytewise_with_eintr, bytewise_with_interrupted };

ScriptedSource source_for(const Bytes& stream, Delivery delivery) {
  switch (delivery) {
    case Delivery::whole: return ScriptedSource(stream);
    case Delivery::bytewise_with_eintr: return ScriptedSource(stream, 1, 2, system_error(EINTR));
    case Delivery::bytewise_with_interrupted:
      return ScriptedSource(stream, 1, 3, make_io_error(IoErrorKind::interrupted, "interrupted"));
  }
  return ScriptedSource(stream);
}

class ApplyPatchTest : public ::testing::TestWithParam<std::tuple<StreamCase, Delivery>> {};

TEST_P(ApplyPatchTest, GivesTheExpectedOutcome) {
  const auto& [c, delivery] = GetParam();
  ScriptedSource source = source_for(c.stream, delivery);
  ByteBuffer output;
  const IoStatus result = apply_patch(c.old, source, output);
  if (c.expected.ok) {
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), c.expected.output);
    EXPECT_EQ(source.consumed(), c.stream.size());
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.expected.text);
    EXPECT_EQ(result.error().kind, c.expected.kind);
  }
}

std::vector<StreamCase> stream_cases() {
  const Bytes abcd = bytes_of("abcd");
  return {
      {"EmptyStream", abcd, {}, success("")},
      {"WorkedExample", alphabet(), worked_example().bytes(), success("XXabcdefghijklmnop")},
      {"EndsRightAfterCopyBytes", alphabet(), worked_example().cut(26).bytes(), success("XX")},
      {"AdditionsWrap", {0xff, 0x01}, Stream().entry(2, 0, 0).data({0x01, 0xff}).bytes(), success(Bytes{0x00, 0x00})},
      {"ControlBlockCutAfter10Bytes", alphabet(), worked_example().cut(10).bytes(), kUnexpectedEnd},
      {"SecondControlBlockCut", alphabet(), worked_example().cut(26 + 23).bytes(), kUnexpectedEnd},
      {"CopyBytesCutShort", abcd, Stream().entry(0, 5, 0).data("xyz").bytes(), kUnexpectedEnd},
      {"AddBytesCutShortWhileRangeIsAlsoBad", abcd, Stream().entry(9, 0, 0).zeros(3).bytes(), kUnexpectedEnd},
      {"LengthSumOverflows", abcd, Stream().words(std::numeric_limits<std::uint64_t>::max(), 1, 0).zeros(64).bytes(),
       kInvalidData},
      {"Bit63LengthIsHugeNotNegative", abcd, Stream().words(kSignBit, 0, 0).zeros(100).bytes(), kUnexpectedEnd},
      {"AddRangePastEmptyOld", {}, Stream().entry(1, 0, 0).zeros(1).bytes(), kUnexpectedEnd},
      {"AddRangeOneByteTooLong", abcd, Stream().entry(5, 0, 0).zeros(5).bytes(), kUnexpectedEnd},
      {"CopyOnlyOnEmptyOld",
       {},
       Stream().entry(0, 3, 0).data("abc").entry(0, 2, 0).data("de").bytes(),
       success("abcde")},
      {"EmptyEntryOnlyMovesCursor", abcd, Stream().entry(0, 0, 2).entry(2, 0, 0).zeros(2).bytes(), success("cd")},
      {"NegativeCursorBeforeMoreEntries", abcd, Stream().entry(2, 0, -3).zeros(2).entry(0, 1, 0).data("x").bytes(),
       kInvalidData},
      {"NegativeCursorInLastEntry", abcd, Stream().entry(1, 1, -2).zeros(1).data("x").bytes(), kInvalidData},
      {"CursorMoveOverflows", abcd, Stream().entry(2, 0, std::numeric_limits<std::int64_t>::max()).zeros(2).bytes(),
       kInvalidData},
      {"CursorPastEndThenEmptyAdd", abcd, Stream().entry(0, 1, 10).data("x").entry(0, 1, 0).data("y").bytes(),
       kUnexpectedEnd},
      {"CursorPastEndInLastEntry", abcd, Stream().entry(0, 1, 10).data("x").bytes(), success("x")},
      {"CursorAtEndThenEmptyAdd", abcd, Stream().entry(4, 0, 0).zeros(4).entry(0, 1, 0).data("z").bytes(),
       success("abcdz")},
      {"SeekWithOnlySignBitMovesByZero", abcd,
       Stream().words(2, 0, kSignBit).zeros(2).entry(2, 0, 0).data({1, 1}).bytes(), success("abde")},
  };
}

std::string case_name(const ::testing::TestParamInfo<ApplyPatchTest::ParamType>& info) {
  static const char* const kDelivery[] = {"Whole", "BytewiseEintr", "BytewiseInterrupted"};
  return std::get<0>(info.param).name + "_" + kDelivery[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Streams, ApplyPatchTest,
                         ::testing::Combine(::testing::ValuesIn(stream_cases()),
                                            ::testing::Values(Delivery::whole, Delivery::bytewise_with_eintr,
                                                              Delivery::bytewise_with_interrupted)),
                         case_name);

TEST(ApplyPatch, WorkedExampleIs66Bytes) { EXPECT_EQ(worked_example().bytes().size(), 66u); }

TEST(ApplyPatch, OverflowingLengthsFailBeforeMoreIsRead) {
  ScriptedSource source(Stream().words(std::numeric_limits<std::uint64_t>::max(), 1, 0).zeros(64).bytes());
  ByteBuffer output;
  ASSERT_FALSE(apply_patch(alphabet(), source, output));
  EXPECT_EQ(source.consumed(), kControlBlockSize);
}

TEST(ApplyPatch, AppendsBehindWhatTheOutputHeld) {
  ScriptedSource source(worked_example().bytes());
  ByteBuffer output;
  ASSERT_TRUE(output.append(bytes_of("zz")));
  ASSERT_TRUE(apply_patch(alphabet(), source, output));
  EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), bytes_of("zzXXabcdefghijklmnop"));
}

TEST(ApplyPatch, HugeDeclaredLengthCostsOnlyTheBytesThatArrive) {
  constexpr std::size_t kArrived = 4096;
  for (const auto& [add, copy] :
       {std::pair<std::uint64_t, std::uint64_t>{0, std::uint64_t{1} << 40}, {std::uint64_t{1} << 40, 0}}) {
    ScriptedSource source(Stream().entry(add, copy, 0).zeros(kArrived).bytes());
    ByteBuffer output;
    const IoStatus result = apply_patch(alphabet(), source, output);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, texts::kUnexpectedEnd);
    EXPECT_LE(output.size(), kArrived);
    EXPECT_LE(output.capacity(), 4 * kArrived);
  }
}

// An add range that old cannot hold fails before its bytes are read: a
// small patch declaring 2^31 add bytes costs no more than its own size.
TEST(ApplyPatch, AddRangeBeyondOldFailsBeforeItsBytesAreRead) {
  ScriptedSource source(Stream().entry(std::uint64_t{1} << 31, 0, 0).zeros(64 << 10).bytes());
  ByteBuffer output;
  const IoStatus result = apply_patch(alphabet(), source, output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, texts::kUnexpectedEnd);
  EXPECT_EQ(output.size(), 0U);
  EXPECT_EQ(source.consumed(), kControlBlockSize);
}

TEST(ApplyPatch, SourceFailurePassesThroughUnchanged) {
  class FailingSource final : public ByteSource {
   public:
    IoResult<std::size_t> read(std::span<std::uint8_t>) noexcept override {
      return std::unexpected(other_error("Data corruption detected"));
    }
  } source;
  ByteBuffer output;
  const IoStatus result = apply_patch(alphabet(), source, output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::other);
  EXPECT_EQ(result.error().text, "Data corruption detected");
}

// Long add ranges with varied bytes against a byte-by-byte reference, so
// that the vectorised combining loop is checked on every alignment.
TEST(ApplyPatch, LongAddRangesMatchByteByByteReference) {
  std::mt19937_64 random(42);
  Bytes old(20000);
  for (auto& byte : old) byte = static_cast<std::uint8_t>(random());
  Stream stream;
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
  ScriptedSource source(stream.bytes(), 997);
  ByteBuffer output;
  ASSERT_TRUE(apply_patch(old, source, output));
  EXPECT_EQ(Bytes(output.bytes().begin(), output.bytes().end()), expected);
}

}  // namespace
}  // namespace bindelta
