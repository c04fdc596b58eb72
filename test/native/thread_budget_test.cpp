#include "control/thread_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "base/cpu_count.h"
#include "diff/difference_search.h"

namespace bindelta {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ThreadBudget, LeasesWhatIsFreeAndAtLeastOne) {
  ThreadBudget budget(5);
  {
    ThreadBudget::Lease first = budget.take(3);
    EXPECT_EQ(first.threads(), 3U);
    ThreadBudget::Lease second = budget.take(8);
    EXPECT_EQ(second.threads(), 2U);
    ThreadBudget::Lease third = budget.take(8);
    EXPECT_EQ(third.threads(), 1U);  // the caller's own thread
    EXPECT_EQ(budget.free(), 0U);
    ThreadBudget::Lease moved = std::move(first);
    EXPECT_EQ(budget.free(), 0U);
  }
  EXPECT_EQ(budget.free(), 5U);
}

// A count the operation names bounds its lease; it never takes more than
// the budget has free, nor fewer than the caller's own thread.
TEST(ThreadBudget, AnOperationsCountIsAnUpperBoundWithinTheBudget) {
  ThreadBudget budget(12);
  ThreadBudget::Lease unbounded = budget.for_operation(0);
  EXPECT_EQ(unbounded.threads(), ThreadBudget::kThreadCap);
  ThreadBudget::Lease named = budget.for_operation(3);
  EXPECT_EQ(named.threads(), 3U);
  ThreadBudget::Lease beyond_free = budget.for_operation(8);
  EXPECT_EQ(beyond_free.threads(), 1U);
  ThreadBudget::Lease nothing_free = budget.for_operation(8);
  EXPECT_EQ(nothing_free.threads(), 1U);
  EXPECT_EQ(budget.free(), 0U);
  ThreadBudget wide(20);
  EXPECT_EQ(wide.for_operation(100).threads(), ThreadBudget::kThreadCap);
}

// The CPUs this process may run on, as a list.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Restricts the process to its first `count` CPUs while it lives, as
// `taskset` would.
class PinnedToCpus {
 public:
  explicit PinnedToCpus(unsigned count) {
    CPU_ZERO(&before_);
    pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    const std::vector<int> cpus = allowed_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < count && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
    pinned_ = pinned_ && cpus.size() >= count && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~PinnedToCpus() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  [[nodiscard]] bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

unsigned threads_of_process() {
  unsigned count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Counts the threads of the process, as often as it can, while it lives.
class ThreadWatch {
 public:
  ThreadWatch()
      : thread_([this] {
          while (!stop_.load()) {
            most_.store(std::max(most_.load(), threads_of_process()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~ThreadWatch() { stop(); }
  unsigned stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> most_{0};
  std::thread thread_;
};

class NullSink final : public ByteSink {
 public:
  IoStatus write_all(std::span<const std::uint8_t>) noexcept override { return {}; }
};

// An old file and a new one with scattered edits, large enough for the
// sort's team and the search's workers.
std::pair<Bytes, Bytes> large_pair() {
  std::mt19937 generator(16);
  Bytes old(3 << 20);
  for (auto& byte : old) byte = static_cast<std::uint8_t>(generator() % 7 == 0 ? generator() : 'a' + generator() % 4);
  Bytes new_bytes = old;
  for (int edit = 0; edit < 2000; ++edit) new_bytes[generator() % new_bytes.size()] ^= 0x5a;
  return {std::move(old), std::move(new_bytes)};
}

// A diff on the threads of a lease from `budget`, as an operation runs it.
bool diff_on_lease(ThreadBudget& budget, std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes) {
  const ThreadBudget::Lease lease = budget.take(ThreadBudget::kThreadCap);
  SearchOptions options;
  options.threads = lease.threads();
  NullSink sink;
  return write_patch_stream(old, new_bytes, sink, options).has_value();
}

// Under `taskset -c 0-1` a diff runs on 2 threads, and four diffs running
// side by side together never start more than the budget allows.
TEST(ThreadBudget, DiffsShareTheUsableCpus) {
  PinnedToCpus pinned(2);
  if (!pinned.pinned()) GTEST_SKIP() << "cannot pin this process to 2 CPUs";
  const unsigned usable = usable_cpu_count();
  ASSERT_LE(usable, 2U);
  ThreadBudget budget(usable);
  const auto [old, new_bytes] = large_pair();

  {
    const unsigned idle = threads_of_process() + 1;  // the watch's own
    ThreadWatch watch;
    ASSERT_TRUE(diff_on_lease(budget, old, new_bytes));
    EXPECT_EQ(watch.stop(), idle + usable - 1) << "one diff";
  }
  {
    const unsigned idle = threads_of_process() + 1 + 4;  // the watch and the four callers
    ThreadWatch watch;
    std::vector<std::thread> diffs;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
      diffs.emplace_back([&] {
        if (!diff_on_lease(budget, old, new_bytes)) ++failures;
      });
    }
    for (std::thread& diff : diffs) diff.join();
    EXPECT_LE(watch.stop(), idle + budget.total() - 1) << "four diffs";
    EXPECT_EQ(failures.load(), 0);
  }
  EXPECT_EQ(budget.free(), budget.total());
}

// The process's budget follows the CPUs the process may use, up to the cap.
TEST(ThreadBudget, OfTheProcessIsTheUsableCpusAtMostTheCap) {
  EXPECT_EQ(ThreadBudget::of_process().total(), std::min(usable_cpu_count(), ThreadBudget::kThreadCap));
  PinnedToCpus pinned(1);
  if (pinned.pinned()) {
    EXPECT_EQ(usable_cpu_count(), 1U);
  }
}

}  // namespace
}  // namespace bindelta
