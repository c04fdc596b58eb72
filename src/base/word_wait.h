// Sleeping until an atomic word changes, and waking those that sleep on
// it, answered by the platform layer: on Linux the C++ library's own
// atomic wait (files/posix/word_wait.cpp); on Windows WaitOnAddress
// (files/win32/word_wait.cpp), since the wait of the GCC 12 library for
// Windows, which has no futex, can miss a wake-up and sleep for ever.
#pragma once

#include <atomic>
#include <cstddef>

namespace bindelta {

// One sleep while the word holds `old`; it may end early.
void wait_on_word(const void* word, const void* old, std::size_t size) noexcept;
void wake_word(const void* word, std::size_t size, bool all) noexcept;

// Returns once `word` no longer holds `old`, as word.wait(old) does.
// `word` is a std::atomic of a bool or an unsigned integer of 4 or 8 bytes.
template <class T>
void wait_while(const std::atomic<T>& word, T old) noexcept {
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
  while (word.load(std::memory_order_acquire) == old) wait_on_word(&word, &old, sizeof(T));
}

template <class T>
void wake_all(std::atomic<T>& word) noexcept {
  wake_word(&word, sizeof(T), true);
}

template <class T>
void wake_one(std::atomic<T>& word) noexcept {
  wake_word(&word, sizeof(T), false);
}

}  // namespace bindelta
