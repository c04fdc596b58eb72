#include "diff/scan_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "diff/match_finder.h"
#include "diff/suffix_array.h"
#include "support/bytes.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::random_bytes;

// A stretch of new that matches elsewhere in old and agrees with the
// alignment in use at every other byte: its 20-byte match beats the 10
// agreeing bytes by more than the bsdiff search's slack and by less than
// the compact search's, so only the bsdiff walk starts an entry there.
TEST(ScanWalker, RealignsOnlyOnAMatchPastItsSlack) {
  constexpr std::uint64_t kAt = 2'000;
  constexpr std::uint64_t kElsewhere = 5'000;
  constexpr std::uint64_t kLength = 20;
  Bytes old = random_bytes(10'000, 33);
  for (std::uint64_t i = 0; i < kLength; i += 2) old[kElsewhere + i] = old[kAt + i];
  Bytes new_bytes = old;
  std::copy_n(old.begin() + kElsewhere, kLength, new_bytes.begin() + kAt);
  auto suffixes = build_suffix_array32(old);
  ASSERT_TRUE(suffixes.has_value());
  auto finder = MatchFinder<std::int32_t>::create(suffixes->span(), old, new_bytes, *InputRuns::find(old, new_bytes));
  ASSERT_TRUE(finder.has_value());
  const auto entry_inside_stretch = [&](std::uint64_t slack) {
    ScanWalker walker(old, new_bytes, slack);
    bool inside = false;
    while (walker.due() != ScanWalker::Due::done) {
      if (walker.due() == ScanWalker::Due::search) {
        walker.take(finder->find(walker.scan()));
        continue;
      }
      inside = inside || (walker.scan() >= kAt && walker.scan() < kAt + kLength);
      walker.entry_written();
    }
    return inside;
  };
  EXPECT_TRUE(entry_inside_stretch(match_slack(SearchKind::bsdiff)));
  EXPECT_FALSE(entry_inside_stretch(match_slack(SearchKind::compact)));
}

}  // namespace
}  // namespace bindelta
