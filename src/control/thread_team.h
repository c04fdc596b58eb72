// A few threads that run one piece of work together, started once for a
// long computation (the suffix sort, the block matcher) and joined at its
// end. The calling thread is member 0.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace bindelta {

// A member waiting for another pauses this many steps, then, as the member
// it waits for may lack a processor (a busy machine), yields its own.
inline constexpr int kSpinsBeforeYield = 2048;

// One step of such a wait.
inline void wait_step(int step) noexcept {
  if (step < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

// A barrier for a team: spins briefly, as the phases it separates are
// short, then sleeps, as the machine may have fewer free processors than
// the team has members.
class TeamBarrier {
 public:
  explicit TeamBarrier(unsigned members) noexcept : members_(members) {}
  // Only while nobody waits.
  void set_members(unsigned members) noexcept { members_ = members; }
  void arrive_and_wait() noexcept;

 private:
  unsigned members_;
  std::atomic<unsigned> arrived_{0};
  std::atomic<std::uint32_t> generation_{0};
};

class ThreadTeam {
 public:
  // Up to `members` threads, the caller's included: fewer when the system
  // refuses to start some (size() tells).
  explicit ThreadTeam(unsigned members) noexcept;
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  [[nodiscard]] unsigned size() const noexcept { return size_; }
  // Waits for every member; only inside work given to run.
  void sync() noexcept { barrier_.arrive_and_wait(); }

  // work(member) on every member at once, the caller as member 0; returns
  // when all are done. `work` must not throw.
  template <class Work>
  void run(Work&& work) noexcept {
    run(size_, work);
  }
  // work(member) on the first `members` members only (at most size()); the
  // others stay idle, and sync() waits for these alone.
  template <class Work>
  void run(unsigned members, Work&& work) noexcept {
    members = std::clamp(members, 1U, size_);
    if (members == 1) {
      barrier_.set_members(1);
      work(0U);
      return;
    }
    call_ = [](void* context, unsigned member) { (*static_cast<std::remove_reference_t<Work>*>(context))(member); };
    context_ = &work;
    start_and_join(members);
  }

  // begin + the range of member `member` when [begin, end) is split in
  // size() parts of nearly equal length.
  template <class Int>
  [[nodiscard]] std::pair<Int, Int> share(Int begin, Int end, unsigned member) const noexcept {
    const Int length = end - begin;
    const auto piece = [&](unsigned k) {
      return begin + static_cast<Int>(length / size_ * k + std::min<Int>(k, length % size_));
    };
    return {piece(member), piece(member + 1)};
  }

 private:
  void start_and_join(unsigned members) noexcept;
  void serve(unsigned member) noexcept;

  unsigned size_ = 1;
  std::unique_ptr<std::thread[]> threads_;
  TeamBarrier barrier_;
  void (*call_)(void*, unsigned) = nullptr;
  void* context_ = nullptr;
  unsigned active_ = 1;                   // members the current run has
  std::atomic<std::uint64_t> posted_{0};  // runs posted
  std::atomic<unsigned> finished_{0};     // members other than the caller done with the run
  std::atomic<bool> ready_{false};        // size_ and the barrier are final
  std::atomic<bool> stop_{false};
};

}  // namespace bindelta
