// Byte strings for tests: literals, joins, and the generated texts several
// suites feed to the sorts and searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bindelta::support {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
Bytes joined(Bytes first, std::span<const std::uint8_t> second);

// `count` bytes over the full range, the same for the same seed.
Bytes random_bytes(std::size_t count, std::uint32_t seed);
// `count` bytes drawn evenly from `alphabet` consecutive values from `first`.
Bytes random_text(std::size_t count, unsigned alphabet, std::uint32_t seed, std::uint8_t first = 0);
// `unit` repeated until `count` bytes, the last copy cut short.
Bytes periodic(std::span<const std::uint8_t> unit, std::size_t count);
Bytes periodic(std::string_view unit, std::size_t count);
// The first `count` bytes of the Fibonacci word over "a" and "b": the classic
// worst case for the depth of a suffix sort.
Bytes fibonacci_word(std::size_t count);
// Up to `limit` leading bytes of a file; empty when it cannot be read.
Bytes file_prefix(const char* path, std::size_t limit);

}  // namespace bindelta::support
