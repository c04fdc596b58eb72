#include "base/word_wait.h"

#include <windows.h>

#include <cstring>

namespace bindelta {

void wait_on_word(const void* word, const void* old, std::size_t size) noexcept {
  // WaitOnAddress may return before the word changed; the caller's loop
  // looks again.
  WaitOnAddress(const_cast<void*>(word), const_cast<void*>(old), size, INFINITE);
}

void wake_word(const void* word, std::size_t, bool all) noexcept {
  all ? WakeByAddressAll(const_cast<void*>(word)) : WakeByAddressSingle(const_cast<void*>(word));
}

}  // namespace bindelta
