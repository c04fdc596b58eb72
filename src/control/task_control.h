// What a running operation checks and reports, shared by every engine: a
// cancellation flag that any thread may raise, and the progress of the
// phase in work. The engines poll it at their checkpoints; the addon raises
// the flag (an aborted signal, a closing environment) and reads the
// progress from another thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/errors.h"

namespace bindelta {

// An operation goes through its phases in this order, skipping some.
enum class Phase : std::uint8_t { none, reading, sorting, searching, compressing, applying, verifying };
inline constexpr std::size_t kPhaseCount = 7;

// The name a progress report gives the phase.
[[nodiscard]] constexpr std::string_view phase_name(Phase phase) noexcept {
  constexpr std::array<std::string_view, kPhaseCount> kNames = {
      "", "reading", "sorting", "searching", "compressing", "applying", "verifying"};
  return kNames[static_cast<std::size_t>(phase)];
}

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
    totals_[static_cast<std::size_t>(phase)].store(total, std::memory_order_relaxed);
    begun_.fetch_or(phase_bit(phase), std::memory_order_release);
    phase_.store(phase, std::memory_order_release);
  }
  void advance_to(std::uint64_t completed) noexcept { completed_.store(completed, std::memory_order_relaxed); }
  // The phase in work counts toward a total learnt as its input arrives (a
  // patch that is streamed in): the total so far.
  void raise_total(std::uint64_t total) noexcept {
    total_.store(total, std::memory_order_relaxed);
    totals_[static_cast<std::size_t>(phase_.load(std::memory_order_relaxed))].store(total, std::memory_order_relaxed);
  }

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

  // Any thread: whether `phase` has begun, and the total it began with, so
  // that a reader that missed a short phase between two looks can still
  // tell of its end.
  [[nodiscard]] bool has_begun(Phase phase) const noexcept {
    return (begun_.load(std::memory_order_acquire) & phase_bit(phase)) != 0;
  }
  [[nodiscard]] std::uint64_t total_of(Phase phase) const noexcept {
    return totals_[static_cast<std::size_t>(phase)].load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t phase_bit(Phase phase) noexcept { return 1U << static_cast<unsigned>(phase); }

  std::atomic<bool> cancelled_{false};
  std::atomic<Phase> phase_{Phase::none};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint32_t> begun_{0};
  std::array<std::atomic<std::uint64_t>, kPhaseCount> totals_{};
};

// Any thread: begins a phase, when there is a control.
inline void begin_phase(TaskControl* control, Phase phase, std::uint64_t total) noexcept {
  if (control != nullptr) control->begin_phase(phase, total);
}
inline void advance_to(TaskControl* control, std::uint64_t completed) noexcept {
  if (control != nullptr) control->advance_to(completed);
}

// A checkpoint that works without a control too.
[[nodiscard]] inline IoStatus checkpoint(const TaskControl* control) noexcept {
  return control != nullptr ? control->checkpoint() : IoStatus{};
}

}  // namespace bindelta
