/*
 * Plants stretches of known period between random bytes and checks the runs that are found against
 * the bytes themselves. A random neighbour may happen to continue a stretch, so a run has to cover
 * the planted range rather than equal it. Searching two inputs together must find runs at the same
 * starts as searching each alone, whatever the thread count, and must fail as cancelled if
 * cancelled beforehand.
 */
#include "diff/periodic_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/bytes.h"
#include "support/edits.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::concatenated;
using support::random_bytes;

// Covers the bytes from `start` up to but not including `start + length`.
struct Planted {
  std::uint64_t start;
  std::uint64_t length;
  std::uint64_t period;
};

// Stretches of the given periods between random bytes, and where each went.
Bytes with_stretches(const std::vector<Bytes>& units, const std::vector<std::uint64_t>& lengths,
                     std::vector<Planted>& planted) {
  Bytes bytes = random_bytes(1'000, 1);
  for (std::size_t k = 0; k < units.size(); ++k) {
    // Recorded before the stretch is appended, so the current size is its start. Lengths 400 and
    // 900 give starts 1000 and 2400. `planted` is added to, not cleared.
    planted.push_back({bytes.size(), lengths[k], units[k].size()});
    bytes = concatenated({bytes, support::periodic(units[k], lengths[k]), random_bytes(1'000, 2 + k)});
  }
  return bytes;
}

// Every run holds its period from end to end and cannot be extended, and
// every planted stretch long enough lies inside a run of its period: one
// of each period from 1 to the longest, at the bounds of the length.
TEST(PeriodicRuns, FindsEveryStretchToItsEnds) {
  std::vector<Bytes> units;
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t period : {1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 63, 64}) {
    Bytes unit = random_bytes(period, 100 + static_cast<std::uint32_t>(period));
    // The cast wraps 255 to 0, so the first two bytes always differ and the stretch is not one
    // repeated byte.
    if (period > 1) unit[0] = static_cast<std::uint8_t>(unit[1] + 1);  // no shorter period within
    units.push_back(unit);
    // Period 2 gets exactly the minimum length, period 3 gets three times the minimum plus 3,
    // which ends on a whole unit only if the minimum divides that way.
    lengths.push_back(period % 2 == 0 ? PeriodicRuns::kMinLength : 3 * PeriodicRuns::kMinLength + period);
  }
  units.push_back(Bytes(1, 'z'));
  lengths.push_back(PeriodicRuns::kMinLength - 1);  // too short
  std::vector<Planted> planted;
  const Bytes bytes = with_stretches(units, lengths, planted);

  auto found = PeriodicRuns::find(bytes);
  ASSERT_TRUE(found.has_value());
  for (const PeriodicRuns::Run& run : found->runs()) {
    SCOPED_TRACE(testing::Message() << "run [" << run.start << ", " << run.end << ") of period " << run.period);
    ASSERT_GE(run.end - run.start, PeriodicRuns::kMinLength);
    // For a run [10, 20) of period 3, `i` goes from 10 to 16, and the last comparison is of bytes
    // 16 and 19.
    for (std::uint64_t i = run.start; i + run.period < run.end; ++i) ASSERT_EQ(bytes[i], bytes[i + run.period]);
    if (run.start > 0) {
      // Equal bytes here would let the run start one byte earlier. A run at the very start of the
      // input has no such neighbour.
      EXPECT_NE(bytes[run.start - 1], bytes[run.start - 1 + run.period]);
    }
    if (run.end < bytes.size()) {
      EXPECT_NE(bytes[run.end], bytes[run.end - run.period]);
    }
  }
  for (const Planted& stretch : planted) {
    // The middle lies inside the stretch even where the run reaches beyond its ends.
    const PeriodicRuns::Run* run = found->around(stretch.start + stretch.length / 2);
    if (stretch.length < PeriodicRuns::kMinLength) {
      EXPECT_EQ(run, nullptr) << "a stretch of " << stretch.length << " bytes";
      continue;
    }
    ASSERT_NE(run, nullptr) << "period " << stretch.period;
    // A stretch of period 2 also repeats every 4 bytes; the smaller period must be reported.
    EXPECT_EQ(run->period, stretch.period);
    EXPECT_LE(run->start, stretch.start);
    EXPECT_GE(run->end, stretch.start + stretch.length);
  }
}

// On one thread or one for each input.
TEST(PeriodicRuns, OfBothInputsAreEachInputsAndStopWhenCancelled) {
  std::vector<Planted> planted;
  const Bytes old = with_stretches({support::periodic("ab", 2), random_bytes(9, 5)}, {400, 900}, planted);
  const Bytes new_bytes = with_stretches({random_bytes(40, 6)}, {2'000}, planted);
  auto old_runs = PeriodicRuns::find(old);
  auto new_runs = PeriodicRuns::find(new_bytes);
  ASSERT_TRUE(old_runs.has_value() && new_runs.has_value());
  // Compares where runs start, not their ends or periods.
  const auto starts = [](const PeriodicRuns& runs) {
    std::vector<std::uint64_t> found;
    for (const PeriodicRuns::Run& run : runs.runs()) found.push_back(run.start);
    return found;
  };
  for (const unsigned threads : {1U, 2U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto both = InputRuns::find(old, new_bytes, nullptr, threads);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(starts(both->old_runs), starts(*old_runs));
    EXPECT_EQ(starts(both->new_runs), starts(*new_runs));

    TaskControl cancelled;
    // Cancelled before the search begins, so the result does not depend on timing.
    cancelled.cancel();
    auto stopped = InputRuns::find(old, new_bytes, &cancelled, threads);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, IoErrorKind::cancelled);
  }
}

}  // namespace
}  // namespace bindelta
