/*
 * Copies the old bytes into one buffer and converts them in place, with `ready_` marking how far
 * the result is final. The rewriting loop alternates copying a step, scanning it and raising the
 * mark; readers take spans straight from the buffer below the mark and sleep on the condition
 * variable above it. `start` must succeed before the first view, since it reserves the buffer.
 */
#include "patch/rewritten_old.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bindelta {

RewrittenOld::~RewrittenOld() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

IoStatus RewrittenOld::start() noexcept {
  BD_RETURN_IF_ERROR(copy_.reserve(static_cast<std::size_t>(old_.size())));
  try {
    thread_ = std::thread([this] { rewrite_all(); });
    return {};
  } catch (...) {
    // Runs on the caller's thread with the mutex free, because publishing and failing both lock
    // it.
    rewrite_all();
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
}

IoResult<std::span<const std::uint8_t>> RewrittenOld::view(std::uint64_t offset, std::size_t most) noexcept {
  if (!holds(old_.size(), offset, most)) return std::unexpected(unexpected_end_error());
  if (offset >= ready_.load(std::memory_order_acquire)) {
    std::unique_lock lock(mutex_);
    rewritten_.wait(lock, [&] { return failure_ || offset < ready_.load(std::memory_order_relaxed); });
    // The mark is tested again because a failure may come after the wanted bytes were published;
    // those are still served.
    if (offset >= ready_.load(std::memory_order_relaxed)) return std::unexpected(*failure_);
  }
  const std::uint64_t ready = ready_.load(std::memory_order_acquire);
  // With 100 bytes ready, a view of 64 at offset 90 gets 10.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(most, ready - offset));
  return std::span<const std::uint8_t>(copy_.data() + offset, count);
}

void RewrittenOld::rewrite_all() noexcept {
  std::uint8_t* const bytes = copy_.data();
  const std::uint64_t size = old_.size();
  for (std::uint64_t copied = 0; copied < size;) {
    if (IoStatus step = copy_step(bytes, copied, std::min<std::uint64_t>(size - copied, step_)); !step) {
      fail(std::move(step.error()));
      return;
    }
    // The bytes the scan held back at the last step's end are in place:
    // it takes them again with the step's.
    const std::uint64_t from = scan_.position();
    (void)scan_.convert(std::span(bytes + from, static_cast<std::size_t>(copied - from)), copied == size);
    // The mark follows the scan, not the copy: bytes the scan held back may still change.
    publish(scan_.position());
    std::lock_guard lock(mutex_);
    if (stop_) return;
  }
}

IoStatus RewrittenOld::copy_step(std::uint8_t* bytes, std::uint64_t& at, std::uint64_t count) noexcept {
  BD_RETURN_IF_ERROR(checkpoint(control_));
  for (const std::uint64_t end = at + count; at < end;) {
    BD_TRY(piece, old_.view(at, static_cast<std::size_t>(end - at)));
    std::memcpy(bytes + at, piece->data(), piece->size());
    at += piece->size();
  }
  return {};
}

void RewrittenOld::publish(std::uint64_t ready) noexcept {
  {
    // Storing under the mutex keeps a reader from missing the wake-up between its test and its
    // sleep.
    std::lock_guard lock(mutex_);
    ready_.store(ready, std::memory_order_release);
  }
  rewritten_.notify_all();
}

void RewrittenOld::fail(IoError error) noexcept {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  rewritten_.notify_all();
}

}  // namespace bindelta
