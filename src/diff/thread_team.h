// A few threads that run one piece of work together, started once for a
// long computation (the suffix sort) and joined at its end. The calling
// thread is member 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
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
    start<Work>(work, false);
  }

  // work(part) once for every part in [0, size()), on whichever member gets
  // to it first: member k takes part k when it starts, and the caller, its
  // own part done, every part whose member has not started yet. So a member
  // that lost its processor (a busy machine) delays the run only by what it
  // has begun. `work` must not throw, and must not sync().
  template <class Work>
  void run_parts(Work&& work) noexcept {
    start<Work>(work, true);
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
  template <class Work>
  void start(Work& work, bool parts) noexcept {
    if (size_ == 1) {
      work(0U);
      return;
    }
    call_ = [](void* context, unsigned member) { (*static_cast<std::remove_reference_t<Work>*>(context))(member); };
    context_ = &work;
    start_and_join(parts);
  }
  void start_and_join(bool parts) noexcept;
  [[nodiscard]] bool take_part(std::uint64_t number, unsigned member) noexcept;
  void serve(unsigned member) noexcept;

  // A run, as posted: its number, shifted, and whether it is in parts.
  static constexpr std::uint64_t kInParts = 1;
  static constexpr std::uint64_t kOneRun = 2;

  unsigned size_ = 1;
  std::unique_ptr<std::thread[]> threads_;
  TeamBarrier barrier_;
  void (*call_)(void*, unsigned) = nullptr;
  void* context_ = nullptr;
  std::atomic<std::uint64_t> posted_{0};
  // The parts of the current run taken, a bit each, beside the run's number
  // (in the bits above 32), so that a member late for a run takes no part
  // of the next one by mistake.
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<unsigned> finished_{0};  // by members other than the caller
  std::atomic<bool> ready_{false};     // size_ and the barrier are final
  std::atomic<bool> stop_{false};
};

}  // namespace bindelta
