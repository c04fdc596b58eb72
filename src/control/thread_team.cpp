#include "control/thread_team.h"

#include "base/word_wait.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

namespace bindelta {
namespace {

// A waiting member spins, then yields its processor for a while (on a
// busy machine the member it waits for may need it), then sleeps. It stays
// awake for as long as a team's runs may be apart inside one computation:
// a sleeping thread takes long to wake, up to a millisecond on a virtual
// machine, whose idle processors halt.
constexpr auto kAwakeFor = std::chrono::milliseconds(2);
constexpr int kYieldsBetweenClockReads = 16;

// Waits until `word` no longer holds `old`, and returns what it holds then.
template <class T>
T wait_for_change(const std::atomic<T>& word, T old) noexcept {
  T now = word.load(std::memory_order_acquire);
  for (int step = 0; step < kSpinsBeforeYield && now == old; ++step) {
    wait_step(step);
    now = word.load(std::memory_order_acquire);
  }
  if (now != old) return now;
  const auto until = std::chrono::steady_clock::now() + kAwakeFor;
  for (int step = 0; now == old; ++step) {
    if (step % kYieldsBetweenClockReads == 0 && std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
    now = word.load(std::memory_order_acquire);
  }
  while (now == old) {
    wait_while(word, old);
    now = word.load(std::memory_order_acquire);
  }
  return now;
}

}  // namespace

void TeamBarrier::arrive_and_wait() noexcept {
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members_) {
    arrived_.store(0, std::memory_order_relaxed);
    generation_.store(generation + 1, std::memory_order_release);
    wake_all(generation_);
    return;
  }
  wait_for_change(generation_, generation);
}

ThreadTeam::ThreadTeam(unsigned members) noexcept : barrier_(1) {
  members = std::max(members, 1U);
  if (members > 1) {
    threads_.reset(new (std::nothrow) std::thread[members - 1]);
    if (!threads_) members = 1;
  }
  // The barrier must know the final size before any member waits on it,
  // so the members wait for `ready_` first.
  unsigned started = 0;
  for (; started + 1 < members; ++started) {
    try {
      threads_[started] = std::thread([this, member = started + 1] { serve(member); });
    } catch (const std::exception&) {  // no thread, or no memory for its state: fewer members
      break;
    }
  }
  size_ = started + 1;
  barrier_.set_members(size_);
  ready_.store(true, std::memory_order_release);
  wake_all(ready_);
}

ThreadTeam::~ThreadTeam() {
  if (size_ == 1) return;
  stop_.store(true, std::memory_order_relaxed);
  posted_.fetch_add(1, std::memory_order_release);
  wake_all(posted_);
  for (unsigned i = 0; i + 1 < size_; ++i) threads_[i].join();
}

// The caller posts the run and starts on it at once, without waiting for
// the others to wake (on a busy machine that may take long); it waits for
// them to end. Every member wakes for every run, so that each sees each
// run's number once; the idle ones only count themselves done.
void ThreadTeam::start_and_join(unsigned members) noexcept {
  active_ = members;
  barrier_.set_members(members);
  finished_.store(0, std::memory_order_relaxed);
  posted_.fetch_add(1, std::memory_order_release);
  wake_all(posted_);
  call_(context_, 0);
  for (unsigned finished = finished_.load(std::memory_order_acquire); finished != size_ - 1;) {
    finished = wait_for_change(finished_, finished);
  }
}

void ThreadTeam::serve(unsigned member) noexcept {
  wait_while(ready_, false);
  for (std::uint64_t seen = 0;;) {
    seen = wait_for_change(posted_, seen);
    if (stop_.load(std::memory_order_relaxed)) return;
    if (member < active_) call_(context_, member);
    finished_.fetch_add(1, std::memory_order_release);
    wake_one(finished_);
  }
}

}  // namespace bindelta
