/*
 * Blocks on and wakes a word known only by address and size, by viewing it as a std::atomic of
 * matching width. Waiter and waker must pass the same size to reach the same atomic type.
 */
#include "base/word_wait.h"

#include <cstdint>

namespace bindelta {
namespace {

template <class T>
const std::atomic<T>& word_of(const void* word) noexcept {
  return *static_cast<const std::atomic<T>*>(word);
}

template <class T>
void wake(const void* word, bool all) noexcept {
  auto& atomic = const_cast<std::atomic<T>&>(word_of<T>(word));
  all ? atomic.notify_all() : atomic.notify_one();
}

}  // namespace

// Returns at once if the word already differs from `old`.
void wait_on_word(const void* word, const void* old, std::size_t size) noexcept {
  switch (size) {
    case 1: word_of<bool>(word).wait(*static_cast<const bool*>(old), std::memory_order_acquire); break;
    case 4:
      word_of<std::uint32_t>(word).wait(*static_cast<const std::uint32_t*>(old), std::memory_order_acquire);
      break;
    // Sizes other than 1 and 4 are read as 8 bytes.
    default:
      word_of<std::uint64_t>(word).wait(*static_cast<const std::uint64_t*>(old), std::memory_order_acquire);
      break;
  }
}

void wake_word(const void* word, std::size_t size, bool all) noexcept {
  switch (size) {
    case 1: wake<bool>(word, all); break;
    case 4: wake<std::uint32_t>(word, all); break;
    default: wake<std::uint64_t>(word, all); break;
  }
}

}  // namespace bindelta
