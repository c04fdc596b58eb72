// Edited copies for the search suites: scattered edits, shuffled blocks,
// patch releases, and named pairs of old and new bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace bindelta::support {

// An old and a new file, named for the test's output.
struct Pair {
  std::string name;
  Bytes old;
  Bytes new_bytes;
};
void PrintTo(const Pair& pair, std::ostream* out);

Bytes slice(const Bytes& bytes, std::size_t begin, std::size_t end);
Bytes concatenated(std::initializer_list<Bytes> parts);

// About one byte in `every` replaced by a random value.
Bytes scatter_edits(Bytes bytes, std::size_t every, std::uint32_t seed);
// Blocks of `old` moved about, some dropped, some new ones inserted.
Bytes shuffled_blocks(const Bytes& old, std::size_t block, std::uint32_t seed);
// A patch release: a few bytes changed in place, a stretch inserted, one
// deleted and one moved, the rest where it was.
Bytes patch_release(const Bytes& old, std::uint32_t seed);

// Pairs whose new file old blocks mostly cover, and the edge cases of
// block matching: stretches that touch, repeated blocks, files shorter
// than a block, empty and unrelated files.
std::vector<Pair> block_pairs();

}  // namespace bindelta::support
