#include "diff/thread_team.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

namespace bindelta {
namespace {

// A waiting member spins a few microseconds, then yields its processor
// for a while (on a busy machine the member it waits for may need it),
// then sleeps.
constexpr int kSpins = 2000;
constexpr int kYields = 64;

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void TeamBarrier::arrive_and_wait() noexcept {
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == members_) {
    arrived_.store(0, std::memory_order_relaxed);
    generation_.store(generation + 1, std::memory_order_release);
    generation_.notify_all();
    return;
  }
  for (int spin = 0; spin < kSpins; ++spin) {
    if (generation_.load(std::memory_order_acquire) != generation) return;
    relax();
  }
  for (int yield = 0; yield < kYields; ++yield) {
    if (generation_.load(std::memory_order_acquire) != generation) return;
    std::this_thread::yield();
  }
  while (generation_.load(std::memory_order_acquire) == generation) {
    generation_.wait(generation, std::memory_order_acquire);
  }
}

ThreadTeam::ThreadTeam(unsigned members) noexcept : barrier_(1), start_(1) {
  members = std::max(members, 1U);
  if (members > 1) {
    threads_.reset(new (std::nothrow) std::thread[members - 1]);
    if (!threads_) members = 1;
  }
  // The barriers must know the final size before any member waits on them,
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
  start_.set_members(size_);
  ready_.store(true, std::memory_order_release);
  ready_.notify_all();
}

ThreadTeam::~ThreadTeam() {
  if (size_ == 1) return;
  stop_.store(true, std::memory_order_release);
  start_.arrive_and_wait();
  for (unsigned i = 0; i + 1 < size_; ++i) threads_[i].join();
}

void ThreadTeam::start_and_join() noexcept {
  start_.arrive_and_wait();
  call_(context_, 0);
  barrier_.arrive_and_wait();
}

void ThreadTeam::serve(unsigned member) noexcept {
  ready_.wait(false, std::memory_order_acquire);
  for (;;) {
    start_.arrive_and_wait();
    if (stop_.load(std::memory_order_acquire)) return;
    call_(context_, member);
    barrier_.arrive_and_wait();
  }
}

}  // namespace bindelta
