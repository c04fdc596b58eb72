#include "diff/compact_cover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "support/bytes.h"

namespace bindelta {
namespace {

using support::Bytes;

// The reach by its definition: every length scored a byte at a time,
// stopping once the score falls more than the rule allows below its best.
Reach reach_by_bytes(const Bytes& old, const Bytes& new_bytes, std::size_t old_at, std::size_t new_at,
                     std::size_t limit, const ReachRule& rule, bool backward) {
  std::int64_t score = 0;
  Reach best;
  for (std::size_t i = 1; i <= limit; ++i) {
    const bool equal =
        backward ? old[old_at - i] == new_bytes[new_at - i] : old[old_at + i - 1] == new_bytes[new_at + i - 1];
    score += equal ? rule.gain : -rule.loss;
    if (score > best.score) best = {i, score};
    if (best.score - score > rule.give_up) break;
  }
  return best;
}

struct Named {
  const char* name;
  ReachRule rule;
};

// The bsdiff rule, the compact one, and two that give up within a few
// bytes: one before a word could be taken whole, one inside such a word.
const Named kRules[] = {
    {"bsdiff", {}}, {"compact", cover_rule()}, {"gives_up_first", {3, 5, 20}}, {"gives_up_inside_a_word", {1, 4, 24}}};

// New bytes that agree with old in runs of all lengths, with single
// differences, runs of differences and stretches of noise between them.
Bytes edited(const Bytes& old, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes = old;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t run = rng() % (rng() % 4 == 0 ? 300 : 24);
    const std::size_t differing = rng() % 3 == 0 ? 1 : rng() % 20;
    for (std::size_t i = at + run; i < std::min(bytes.size(), at + run + differing); ++i) bytes[i] ^= 1 + rng() % 255;
    at += run + differing;
  }
  return bytes;
}

TEST(Reach, OnWordsIsTheByteDefinitionUnderEveryRule) {
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    const Bytes old = support::random_bytes(2'000, seed);
    const Bytes new_bytes = edited(old, seed + 1000);
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 20; ++trial) {
      const std::size_t at = rng() % old.size();
      const std::size_t limit = rng() % (old.size() - at);
      const std::size_t end = old.size() - rng() % (old.size() - limit);
      for (const Named& named : kRules) {
        const Reach forward = forward_saving(old.data() + at, new_bytes.data() + at, limit, named.rule);
        const Reach expected = reach_by_bytes(old, new_bytes, at, at, limit, named.rule, false);
        ASSERT_EQ(forward.length, expected.length) << named.name << " forward, seed " << seed;
        ASSERT_EQ(forward.score, expected.score) << named.name << " forward, seed " << seed;
        const Reach backward = backward_saving(old.data() + end, new_bytes.data() + end, limit, named.rule);
        const Reach back_expected = reach_by_bytes(old, new_bytes, end, end, limit, named.rule, true);
        ASSERT_EQ(backward.length, back_expected.length) << named.name << " backward, seed " << seed;
        ASSERT_EQ(backward.score, back_expected.score) << named.name << " backward, seed " << seed;
      }
    }
  }
}

// Whether a walk from `start` scores every byte before `to` (old lasts
// and the rule does not give up), and its score there.
std::pair<bool, std::int64_t> score_to(const Bytes& old, const Bytes& new_bytes, std::size_t start, std::size_t to,
                                       const ReachRule& rule) {
  std::int64_t score = 0;
  std::int64_t best = 0;
  for (std::size_t i = start; i < std::min(to, old.size()); ++i) {
    score += old[i] == new_bytes[i] ? rule.gain : -rule.loss;
    best = std::max(best, score);
    if (best - score > rule.give_up) return {false, score};
  }
  return {to <= old.size(), score};
}

// Advanced in steps of any size, the walk gives the reach of one walk over
// the same bytes, and the score wherever it gets to; it stops at the end
// of old and where the rule gives up.
TEST(ForwardSaving, InStepsIsOneWalk) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Bytes old = support::random_bytes(1'500, seed);
    const Bytes new_bytes = edited(support::joined(old, support::random_bytes(500, seed)), seed + 2000);
    std::mt19937 rng(seed);
    for (const Named& named : kRules) {
      const std::size_t start = rng() % old.size();
      ForwardSaving walk(old, new_bytes, start, start, named.rule);
      for (std::size_t to = start; to < new_bytes.size();) {
        to = std::min(new_bytes.size(), to + rng() % 40);
        walk.advance_to(to);
        const std::size_t limit = std::min(to, old.size()) - start;
        const Reach expected = reach_by_bytes(old, new_bytes, start, start, limit, named.rule, false);
        ASSERT_EQ(walk.best().length, expected.length) << named.name << ", seed " << seed << ", to " << to;
        ASSERT_EQ(walk.best().score, expected.score) << named.name << ", seed " << seed << ", to " << to;
        const auto [reached, score] = score_to(old, new_bytes, start, to, named.rule);
        ASSERT_EQ(walk.reached(), reached) << named.name << ", seed " << seed << ", to " << to;
        if (reached) {
          ASSERT_EQ(walk.score(), score) << named.name << ", seed " << seed << ", to " << to;
        }
      }
    }
  }
}

}  // namespace
}  // namespace bindelta
