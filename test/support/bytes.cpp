/*
 * Builds byte strings for tests from literals, rules or a file's start. The random generators seed
 * a new engine on each call, so call order cannot change a result.
 */
#include "support/bytes.h"

#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace bindelta::support {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes joined(Bytes first, std::span<const std::uint8_t> second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

Bytes random_text(std::size_t count, unsigned alphabet, std::uint32_t seed, std::uint8_t first) {
  std::mt19937 generator(seed);
  // `alphabet` must be at least 1, since 0 - 1 wraps around; 4 with `first` 97 yields 97 to 100.
  std::uniform_int_distribution<unsigned> pick(0, alphabet - 1);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(first + pick(generator));
  return bytes;
}

Bytes periodic(std::span<const std::uint8_t> unit, std::size_t count) {
  Bytes bytes(count);
  // An empty `unit` is allowed only when `count` is 0, because of the modulo.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = unit[i % unit.size()];
  return bytes;
}

Bytes periodic(std::string_view unit, std::size_t count) { return periodic(bytes_of(unit), count); }

// Each step appends the previous word: for 4, "ab" grows to "aba", then "abaab", cut to "abaa".
Bytes fibonacci_word(std::size_t count) {
  std::string a = "a";
  std::string b = "ab";
  while (b.size() < count) a = std::exchange(b, b + a);
  return bytes_of(std::string_view(b).substr(0, count));
}

Bytes file_prefix(const char* path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  Bytes bytes(limit);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
  // A file shorter than `limit` ends the read early, so only the bytes that arrived are kept.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

}  // namespace bindelta::support
