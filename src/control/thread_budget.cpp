/*
 * Shares a fixed number of threads among operations through one atomic count. A lease takes what
 * is free, without waiting, and adds it back when given back.
 */
#include "control/thread_budget.h"

#include <algorithm>
#include <utility>

#include "base/cpu_count.h"

namespace bindelta {

ThreadBudget::ThreadBudget(unsigned total) noexcept : total_(std::max(total, 1U)), free_(total_) {}

ThreadBudget& ThreadBudget::of_process() noexcept {
  static ThreadBudget budget(std::min(usable_cpu_count(), kThreadCap));
  return budget;
}

ThreadBudget::Lease ThreadBudget::take(unsigned wanted) noexcept {
  wanted = std::max(wanted, 1U);
  unsigned free = free_.load(std::memory_order_relaxed);
  unsigned taken = 0;
  // A failed exchange reloads `free`, so the share is worked out anew. With 4 free and 6 wanted
  // the lease holds 4; the next one holds 0 until some return.
  do {
    taken = std::min(free, wanted);
  } while (taken > 0 && !free_.compare_exchange_weak(free, free - taken, std::memory_order_acq_rel));
  return Lease(this, taken);
}

ThreadBudget::Lease ThreadBudget::for_operation(unsigned upper_bound) noexcept {
  return take(upper_bound == 0 ? kThreadCap : std::min(upper_bound, kThreadCap));
}

ThreadBudget::Lease& ThreadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::exchange(other.budget_, nullptr);
    // `other` keeps its count, but without a budget it gives nothing back, so no thread is
    // returned twice.
    taken_ = other.taken_;
  }
  return *this;
}

void ThreadBudget::Lease::give_back() noexcept {
  if (budget_ != nullptr && taken_ > 0) budget_->free_.fetch_add(taken_, std::memory_order_acq_rel);
  budget_ = nullptr;
}

}  // namespace bindelta
