/*
 * Walks new bytes made from edited and shuffled blocks of the old ones, once per search kind, and
 * holds each match from LookaheadSearch against a direct MatchFinder lookup. The walker names the
 * next position from the matches it has taken, so the positions asked for depend on earlier
 * answers.
 */
#include "diff/lookahead_search.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "diff/match_finder.h"
#include "diff/scan_walker.h"
#include "diff/suffix_array.h"
#include "support/bytes.h"
#include "support/edits.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::random_bytes;
using support::scatter_edits;
using support::shuffled_blocks;

// Worker lanes answer most positions, and every answer is the finder's,
// for the walk of either search.
TEST(LookaheadSearch, WorkersAnswerInOrderAndExactly) {
  const Bytes old = random_bytes(400'000, 30);
  const Bytes new_bytes = shuffled_blocks(scatter_edits(old, 40, 31), 8'192, 32);
  auto suffixes = build_suffix_array32(old);
  ASSERT_TRUE(suffixes.has_value());
  auto finder = MatchFinder<std::int32_t>::create(suffixes->span(), old, new_bytes, *InputRuns::find(old, new_bytes));
  ASSERT_TRUE(finder.has_value());
  for (const SearchKind search : {SearchKind::bsdiff, SearchKind::compact}) {
    SearchOptions options;
    options.search = search;
    options.chunk_positions = 2'048;
    auto lookahead = LookaheadSearch<std::int32_t>::create(*finder, options, 3);
    ASSERT_NE(lookahead, nullptr);
    ASSERT_GT(lookahead->workers(), 0U);
    ScanWalker walker(old, new_bytes, match_slack(search));
    std::uint64_t searched = 0;
    while (walker.due() != ScanWalker::Due::done) {
      if (walker.due() == ScanWalker::Due::entry) {
        walker.entry_written();
        continue;
      }
      const Match match = lookahead->at(walker);
      // Compared before take, which may move walker.scan() to another position.
      ASSERT_EQ(match, finder->find(walker.scan())) << "at " << walker.scan();
      walker.take(match);
      ++searched;
    }
    // Equal matches alone could also come from a search that did all its work on the calling
    // thread; this count shows that workers took part.
    EXPECT_GT(lookahead->answers_from_workers(), 0U) << "of " << searched;
  }
}

}  // namespace
}  // namespace bindelta
