// The threads that the diffs of one process may keep busy together. Each
// diff leases what is free when it starts and gives it back when it ends,
// so that diffs running side by side (on the worker pool, say) share the
// machine's processors instead of each starting a full set of threads.
#pragma once

#include <atomic>

namespace bindelta {

class ThreadBudget {
 public:
  // Threads that one operation may use at most, whatever the machine.
  static constexpr unsigned kThreadCap = 8;

  // Threads held by one operation, its own thread included; returned when
  // the lease ends. A lease that found nothing free still holds 1: the
  // caller's own thread, which it does not take from the budget.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(other.budget_), taken_(other.taken_) { other.budget_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { give_back(); }

    [[nodiscard]] unsigned threads() const noexcept { return taken_ > 0 ? taken_ : 1; }

   private:
    friend class ThreadBudget;
    Lease(ThreadBudget* budget, unsigned taken) noexcept : budget_(budget), taken_(taken) {}
    void give_back() noexcept;

    ThreadBudget* budget_ = nullptr;
    unsigned taken_ = 0;
  };

  // `total` threads (at least 1) to share out.
  explicit ThreadBudget(unsigned total) noexcept;
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The process's budget: the usable CPUs when first asked for (see
  // usable_cpu_count), at most kThreadCap.
  [[nodiscard]] static ThreadBudget& of_process() noexcept;

  // Up to `wanted` threads of those free now, and never fewer than 1.
  [[nodiscard]] Lease take(unsigned wanted) noexcept;

  // The one lease of an operation, taken before it starts any thread:
  // up to `upper_bound` threads (0: up to kThreadCap; more count as
  // kThreadCap) of those free now, and never fewer than 1. A count the
  // caller names bounds what it gets; it never adds to the budget.
  [[nodiscard]] Lease for_operation(unsigned upper_bound) noexcept;

  [[nodiscard]] unsigned total() const noexcept { return total_; }
  [[nodiscard]] unsigned free() const noexcept { return free_.load(std::memory_order_relaxed); }

 private:
  unsigned total_;
  std::atomic<unsigned> free_;
};

}  // namespace bindelta
