// What a running operation checks and reports, shared by every engine: a
// cancellation flag that any thread may raise, and the progress of the
// phase in work. The engines poll it at their checkpoints; the addon raises
// the flag (an aborted signal, a closing environment) and reads the
// progress from another thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "files/errors.h"

namespace bindelta {

enum class Phase : std::uint8_t { none, reading, sorting, searching, compressing, applying, verifying };

class TaskControl {
 public:
  TaskControl() = default;
  TaskControl(const TaskControl&) = delete;
  TaskControl& operator=(const TaskControl&) = delete;

  // Any thread; the operation stops at its next checkpoint.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  // The failure a checkpoint returns once cancelled: kind `cancelled`.
  [[nodiscard]] IoStatus checkpoint() const noexcept {
    if (cancelled()) return std::unexpected(cancelled_error());
    return {};
  }

  // Called by the operation's own threads. `total` and `completed` count
  // bytes of the phase's input.
  void begin_phase(Phase phase, std::uint64_t total) noexcept {
    completed_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_release);
  }
  void advance_to(std::uint64_t completed) noexcept { completed_.store(completed, std::memory_order_relaxed); }

  struct Progress {
    Phase phase = Phase::none;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
  };
  // Any thread; a snapshot that may mix a phase with its neighbour's count
  // for an instant, which a progress display does not mind.
  [[nodiscard]] Progress progress() const noexcept {
    return {phase_.load(std::memory_order_acquire), completed_.load(std::memory_order_relaxed),
            total_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<Phase> phase_{Phase::none};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> total_{0};
};

// A checkpoint that works without a control too.
[[nodiscard]] inline IoStatus checkpoint(const TaskControl* control) noexcept {
  return control != nullptr ? control->checkpoint() : IoStatus{};
}

}  // namespace bindelta
