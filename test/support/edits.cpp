/*
 * Builds old and new byte strings for search tests from seeded generators, so a given build gets
 * the same data on each run. The helpers that cut and join byte strings are the base: the
 * release-like edit is put together from them, and the table of named pairs uses all three. Every
 * function returns fresh bytes and leaves the caller's input as it was.
 */
#include "support/edits.h"

#include <algorithm>
#include <random>

namespace bindelta::support {

void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.name; }

// Half-open range: the caller must keep begin <= end <= bytes.size(), as nothing is clamped.
Bytes slice(const Bytes& bytes, std::size_t begin, std::size_t end) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes scatter_edits(Bytes bytes, std::size_t every, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Steps run from 1 to 2 * every, so every = 4 gives 1 to 8, 4.5 on average. The zero test comes
  // first because the modulo would otherwise divide by zero.
  for (std::size_t at = 0; every != 0 && at < bytes.size(); at += 1 + rng() % (2 * every)) {
    bytes[at] = static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

// `block` must not be zero, or the loop over the starts would not advance.
Bytes shuffled_blocks(const Bytes& old, std::size_t block, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> order;
  for (std::size_t at = 0; at < old.size(); at += block) order.push_back(at);
  std::shuffle(order.begin(), order.end(), rng);
  Bytes bytes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Dropping is tested first, so position 31, which meets both conditions, inserts nothing.
    if (i % 7 == 3) continue;
    if (i % 5 == 1) {
      const Bytes fresh = random_bytes(block / 2, seed + static_cast<std::uint32_t>(i));
      bytes.insert(bytes.end(), fresh.begin(), fresh.end());
    }
    const auto from = old.begin() + static_cast<std::ptrdiff_t>(order[i]);
    // The last old block may be short: 10 bytes in blocks of 4 leave 2 at start 8.
    bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(std::min(block, old.size() - order[i])));
  }
  return bytes;
}

Bytes patch_release(const Bytes& old, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes = old;
  // The XOR value is 1 to 255, never 0, so each hit changes its byte.
  for (int edit = 0; edit < 40; ++edit) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
  const std::size_t quarter = bytes.size() / 4;
  // Needs quarter >= 5000, thus at least 20,000 old bytes, for the last slice to be valid. From
  // 300,000 bytes, 700 are added and 5,000 dropped, giving 295,700.
  return concatenated({slice(bytes, 0, quarter), random_bytes(700, seed + 1), slice(bytes, quarter, 2 * quarter),
                       slice(bytes, 3 * quarter, bytes.size()), slice(bytes, 2 * quarter + 5000, 3 * quarter)});
}

std::vector<Pair> block_pairs() {
  const Bytes random = random_bytes(300'000, 1);
  const Bytes block = random_bytes(32, 2);
  const Bytes repeated = periodic(block, 40'000);
  return {
      {"patch_release", random, patch_release(random, 3)},
      {"identical", random, random},
      // Two old stretches back to back: no gap between their entries.
      {"stretches_touching", random, concatenated({slice(random, 200'000, 260'000), slice(random, 0, 100'000)})},
      {"new_starts_and_ends_unmatched", random,
       concatenated({random_bytes(5'000, 4), slice(random, 1'000, 250'000), random_bytes(3'000, 5)})},
      {"repeated_blocks", repeated, concatenated({slice(repeated, 0, 20'000), random_bytes(100, 6), repeated})},
      {"old_shorter_than_a_block", Bytes(random.begin(), random.begin() + 20), random},
      {"new_shorter_than_a_block", random, slice(random, 100, 120)},
      {"old_empty", {}, random_bytes(1'000, 7)},
      {"new_empty", random, {}},
      {"unrelated", random, random_bytes(100'000, 8)},
  };
}

}  // namespace bindelta::support
