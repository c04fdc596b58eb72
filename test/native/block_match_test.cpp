/*
 * Checks find_block_covers on generated pairs of old and new bytes. One test holds its covers to
 * their rules over a shared set of pairs and compares one thread with four. The others build new
 * bytes from known slices of old, so the exact covers, or the point where the scan gives up,
 * follow from the sizes.
 */
#include "diff/block_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/bytes.h"
#include "support/edits.h"

namespace bindelta {
namespace {

using support::Bytes;
using support::concatenated;
using support::Pair;
using support::random_bytes;
using support::slice;

// The covers are what they claim: in order, disjoint, equal bytes; and the
// same for any thread count.
TEST(BlockCovers, AreEqualStretchesInOrderWhateverTheThreads) {
  for (const Pair& pair : support::block_pairs()) {
    BlockScanSettings settings;
    // With the limit at the whole new size the scan cannot give up, so complete must hold even for
    // a pair with nothing in common.
    settings.max_uncovered = pair.new_bytes.size();
    const IoResult<BlockCovers> one = find_block_covers(pair.old, pair.new_bytes, settings);
    settings.threads = 4;
    const IoResult<BlockCovers> four = find_block_covers(pair.old, pair.new_bytes, settings);
    ASSERT_TRUE(one.has_value() && four.has_value()) << pair.name;
    ASSERT_TRUE(one->complete) << pair.name;
    EXPECT_TRUE(std::ranges::equal(one->covers.span(), four->covers.span())) << pair.name;
    std::uint64_t covered = 0;
    std::uint64_t end = 0;
    for (const Cover& cover : one->covers.span()) {
      ASSERT_GE(cover.new_begin, end) << pair.name;
      ASSERT_GT(cover.length, 0U) << pair.name;
      // Checked before the comparison below, which would otherwise read past the end of old.
      ASSERT_LE(cover.old_begin + cover.length, pair.old.size()) << pair.name;
      ASSERT_TRUE(std::equal(pair.new_bytes.begin() + static_cast<std::ptrdiff_t>(cover.new_begin),
                             pair.new_bytes.begin() + static_cast<std::ptrdiff_t>(cover.new_end()),
                             pair.old.begin() + static_cast<std::ptrdiff_t>(cover.old_begin)))
          << pair.name;
      end = cover.new_end();
      covered += cover.length;
    }
    EXPECT_EQ(one->covered, covered) << pair.name;
  }
}

TEST(BlockCovers, FindMovedStretchesWithTheirOldPositions) {
  const Bytes old = random_bytes(3'000'000, 9);
  // Across the scan's chunks of 1 MiB: the covers are joined again.
  const Bytes new_bytes = concatenated({slice(old, 2'000'000, 3'000'000), slice(old, 10, 1'500'010)});
  BlockScanSettings settings;
  settings.threads = 3;
  const IoResult<BlockCovers> found = find_block_covers(old, new_bytes, settings);
  ASSERT_TRUE(found.has_value() && found->complete);
  // In the order new, old, length: new byte 0 comes from old 2'000'000, and new byte 1'000'000
  // from old 10. The second cover runs over the chunk boundaries at 1'048'576 and 2'097'152.
  const std::vector<Cover> expected = {{0, 2'000'000, 1'000'000}, {1'000'000, 10, 1'500'000}};
  EXPECT_TRUE(std::ranges::equal(found->covers.span(), expected));
  EXPECT_EQ(found->covered, new_bytes.size());
}

TEST(BlockCovers, GiveUpOnceTooMuchIsSureToStayUncovered) {
  const Bytes old = random_bytes(2'500'000, 10);
  const Bytes new_bytes = concatenated({slice(old, 0, 1'000'000), random_bytes(1'500'000, 11)});
  BlockScanSettings settings;
  // The 1'500'000 random bytes match nothing in old, 100'000 more than this allows. Giving up is a
  // result without covers, not an error.
  settings.max_uncovered = 1'400'000;
  const IoResult<BlockCovers> found = find_block_covers(old, new_bytes, settings);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->complete);
  EXPECT_EQ(found->covers.size(), 0U);
  // Exactly the uncovered count: the limit itself is still allowed.
  settings.max_uncovered = 1'500'000;
  const IoResult<BlockCovers> enough = find_block_covers(old, new_bytes, settings);
  ASSERT_TRUE(enough.has_value());
  EXPECT_TRUE(enough->complete);
  EXPECT_EQ(enough->covered, 1'000'000U);
}

}  // namespace
}  // namespace bindelta
