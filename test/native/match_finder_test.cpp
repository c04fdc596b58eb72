#include "diff/match_finder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "diff/reference/plain_search.h"
#include "diff/suffix_array.h"
#include "support/bytes.h"
#include "support/edits.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::bytes_of;
using support::concatenated;
using support::random_bytes;
using support::scatter_edits;

// The finder against reference::find_match at every position, where the top-level
// keys, the skipped prefixes and the periodic stretches all come into play.
TEST(MatchFinder, AgreesWithFindMatchAtEveryPosition) {
  // A period of 280 whose first 130 bytes recur at 140: a comparison can
  // agree over 130 bytes at the wrong phase.
  const Bytes half = random_bytes(130, 25);
  const Bytes twice_repeating = concatenated({half, random_bytes(10, 28), half, random_bytes(10, 29)});
  const std::vector<support::Pair> cases = {
      {"short", bytes_of("abracadabra"), bytes_of("cadabrabracadab")},
      {"equal_bytes", Bytes(300, 'a'), Bytes(200, 'a')},
      {"runs", scatter_edits(Bytes(20'000, 'q'), 700, 20), scatter_edits(Bytes(20'000, 'q'), 900, 21)},
      {"period_5", support::periodic("12345", 9'000), scatter_edits(support::periodic("23451", 9'000), 800, 22)},
      {"random", random_bytes(30'000, 23), scatter_edits(random_bytes(30'000, 23), 50, 24)},
      {"period_280", scatter_edits(support::periodic(twice_repeating, 40'000), 16'000, 26),
       concatenated({bytes_of("x"), scatter_edits(support::periodic(twice_repeating, 40'000), 16'000, 27)})},
  };
  for (const support::Pair& pair : cases) {
    auto suffixes = build_suffix_array32(pair.old);
    ASSERT_TRUE(suffixes.has_value());
    const std::span<const std::int32_t> order = suffixes->span();
    auto finder =
        MatchFinder<std::int32_t>::create(order, pair.old, pair.new_bytes, *InputRuns::find(pair.old, pair.new_bytes));
    ASSERT_TRUE(finder.has_value());
    // Before and after the runs of long periods are added.
    for (const bool long_runs : {false, true}) {
      if (long_runs) finder->add_long_runs(nullptr);
      if (long_runs && pair.name == "period_280") {
        ASSERT_FALSE(finder->old_long_runs().empty() || finder->new_long_runs().empty());
      }
      for (std::uint64_t scan = 0; scan < pair.new_bytes.size(); ++scan) {
        ASSERT_EQ(finder->find(scan),
                  reference::find_match(order, std::span(pair.old), std::span(pair.new_bytes), scan))
            << pair.name << " at " << scan << (long_runs ? " with long runs" : "");
      }
    }
  }
}

}  // namespace
}  // namespace bindelta
