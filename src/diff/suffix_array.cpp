#include "diff/suffix_array.h"

#include <libsais.h>
#include <libsais64.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "control/parallel_regions.h"
#include "control/thread_team.h"

namespace bindelta {
namespace {

// Below this many bytes the sort runs on the calling thread: it ends sooner
// than a cancellation needs to be answered.
constexpr std::size_t kLeaveBehindBytes = std::size_t{1} << 20;

// How often a waiting caller looks at its control.
constexpr auto kPollEvery = std::chrono::milliseconds(10);

// What the sort reports while libsais, which cannot report, runs: an
// estimate of the bytes sorted from the rate the process's finished sorts
// reached, linear up to kLinearShare of the text and from there nearing
// kCeilingShare ever more slowly, so that it keeps moving when the sort is
// slower than the model and never reaches the total before the sort ends.
// The first sort is modelled slower than any machine sorts, so that it
// falls short of its end rather than waiting at the ceiling.
constexpr double kInitialBytesPerSecond = 8.0 * (1 << 20);
constexpr double kLinearShare = 0.8;
constexpr double kCeilingShare = 0.95;

class SortRate {
 public:
  [[nodiscard]] double bytes_per_second() noexcept {
    const std::lock_guard lock(mutex_);
    return seconds_ > 0 ? bytes_ / seconds_ : kInitialBytesPerSecond;
  }
  // Weighted by size: the large sorts, whose rate matters, set it.
  void add(std::size_t bytes, double seconds) noexcept {
    const std::lock_guard lock(mutex_);
    bytes_ += static_cast<double>(bytes);
    seconds_ += seconds;
  }

 private:
  std::mutex mutex_;
  double bytes_ = 0;
  double seconds_ = 0;
};

SortRate& sort_rate() noexcept {
  static SortRate rate;
  return rate;
}

// The bytes of an `n`-byte sort shown after `seconds`, below n.
std::uint64_t estimated_sorted(std::size_t n, double seconds, double bytes_per_second) noexcept {
  const double share = seconds * bytes_per_second / static_cast<double>(std::max<std::size_t>(n, 1));
  // Past the linear part a rational curve, not exp(), which the oldest C
  // library the prebuilt addons run on lacks in the version the compiler
  // asks for.
  const double beyond = std::max(share - kLinearShare, 0.0);
  const double shown = std::min(share, kLinearShare) + (kCeilingShare - kLinearShare) * beyond / (1 + beyond);
  const auto bytes = static_cast<std::uint64_t>(shown * static_cast<double>(n));
  return n == 0 ? 0 : std::min<std::uint64_t>(bytes, n - 1);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) noexcept {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The free space libsais is given past the end of the array, in slots, for
// a text of `n` bytes: with this much, the recursion on the reduced text
// finds room for its buckets in the array at more of its levels instead of
// taking the slower variants that do with less (on a 10 MB executable the
// sort takes a tenth less; more room gives little more; bench/NOTES.md).
constexpr std::size_t kMostFreeSlots = std::size_t{1} << 16;

constexpr std::size_t free_slots(std::size_t n) noexcept { return std::min(n, kMostFreeSlots); }

// The n + 1 slots of the array, and the free space behind them, on huge
// pages where the system gives them: induced sorting writes all over the
// array, and with 4 KiB pages nearly every write misses the address
// translation cache.
template <class Index>
IoResult<HeapArray<Index>> new_slots(std::size_t n) noexcept {
  BD_TRY(slots, HeapArray<Index>::zeroed(n + 1, free_slots(n)));
  prefer_huge_pages(slots->data(), (n + 1 + free_slots(n)) * sizeof(Index));
  return slots;
}

// libsais into slots 1..n of `slots` (made by new_slots); slot 0 is the
// empty suffix. Fails only when libsais cannot have its memory. A sort
// large enough to be reported on refines the rate the estimates take.
template <class Index>
IoStatus sort_into(std::span<const std::uint8_t> text, std::span<Index> slots, unsigned threads) noexcept {
  const auto n = static_cast<Index>(text.size());
  slots[0] = n;
  if (n == 0) return {};  // libsais refuses an empty text's null pointer
  const Clock::time_point start = Clock::now();
  ThreadTeam team(kParallelRegions ? threads : 1);
  const ParallelRegionScope regions(team);
  const auto free_space = static_cast<Index>(free_slots(text.size()));
  Index code = 0;
#if defined(BINDELTA_PARALLEL_SORT)
  if constexpr (sizeof(Index) == 4) {
    code = libsais_omp(text.data(), slots.data() + 1, n, free_space, nullptr, static_cast<Index>(team.size()));
  } else {
    code = libsais64_omp(text.data(), slots.data() + 1, n, free_space, nullptr, static_cast<Index>(team.size()));
  }
#else
  if constexpr (sizeof(Index) == 4) {
    code = libsais(text.data(), slots.data() + 1, n, free_space, nullptr);
  } else {
    code = libsais64(text.data(), slots.data() + 1, n, free_space, nullptr);
  }
#endif
  if (code < 0) return std::unexpected(out_of_memory_error());
  if (text.size() >= kLeaveBehindBytes) sort_rate().add(text.size(), seconds_since(start));
  return {};
}

// The sort into `slots`, whose free space is given back once it is done, so
// that the search after it holds no more than the array.
template <class Index>
IoStatus sort_and_trim(std::span<const std::uint8_t> text, HeapArray<Index>& slots, unsigned threads) noexcept {
  IoStatus sorted = sort_into<Index>(text, slots.span(), threads);
  slots.release_spare();
  return sorted;
}

}  // namespace

// A sort on a thread of its own holds everything it touches: the text
// (through its owner) and the array. The caller may stop waiting for it;
// it then ends on its own and frees both.
template <SuffixIndex Index>
struct SuffixSort<Index>::State {
  std::shared_ptr<const void> text_owner;
  std::span<const std::uint8_t> text;
  HeapArray<Index> suffixes;
  unsigned threads = 1;
  TaskControl* control = nullptr;
  // Whether the caller may stop waiting for it (it holds its text).
  bool may_leave = false;
  // When it began on a thread of its own.
  Clock::time_point started_at;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  IoStatus status;
};

namespace {

template <class State>
void run_on_its_thread(const std::shared_ptr<State>& sort) noexcept {
  IoStatus status = sort_and_trim(sort->text, sort->suffixes, sort->threads);
  {
    const std::lock_guard lock(sort->mutex);
    sort->status = std::move(status);
    sort->done = true;
  }
  sort->ended.notify_all();
}

// A thread for the sort; none (not joinable) when none can be started.
template <class State>
std::thread start_thread(std::shared_ptr<State> sort) noexcept {
  try {
    return std::thread([sort = std::move(sort)] { run_on_its_thread(sort); });
  } catch (const std::exception&) {
    return {};
  }
}

// Waits for the end of a sort on its own thread. With a control, looks at
// it every kPollEvery, reporting the estimate of the sort's progress, and
// once it is cancelled leaves the sort behind where it may.
template <class State>
IoStatus await_end(State& sort) noexcept {
  std::unique_lock lock(sort.mutex);
  if (sort.control == nullptr) {
    sort.ended.wait(lock, [&] { return sort.done; });
    return std::move(sort.status);
  }
  const double bytes_per_second = sort_rate().bytes_per_second();
  // Waited for against the system clock, as a steady one needs a newer C
  // library than the prebuilt addons may ask for; a clock step only
  // stretches one poll.
  const auto next_poll = [] { return std::chrono::system_clock::now() + kPollEvery; };
  while (!sort.ended.wait_until(lock, next_poll(), [&] { return sort.done; })) {
    if (sort.may_leave && sort.control->cancelled()) return std::unexpected(cancelled_error());
    sort.control->advance_to(estimated_sorted(sort.text.size(), seconds_since(sort.started_at), bytes_per_second));
  }
  return std::move(sort.status);
}

}  // namespace

template <SuffixIndex Index>
IoResult<SuffixSort<Index>> SuffixSort<Index>::start(std::span<const std::uint8_t> text,
                                                     SuffixSortSettings settings) noexcept {
  if constexpr (sizeof(Index) == 4) {
    if (!fits_32bit_indices(text.size())) return std::unexpected(out_of_memory_error());
  }
  BD_RETURN_IF_ERROR(checkpoint(settings.control));
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
  BD_TRY(suffixes, new_slots<Index>(text.size()));
  state->suffixes = std::move(*suffixes);
  state->text = text;
  state->threads = std::max(settings.threads, 1U);
  state->control = settings.control;
  state->may_leave = settings.text_owner != nullptr && settings.control != nullptr;
  state->text_owner = std::move(settings.text_owner);
  SuffixSort sort;
  if (text.size() >= kLeaveBehindBytes && (settings.control != nullptr || settings.caller_works_meanwhile)) {
    state->started_at = Clock::now();
    sort.thread_ = start_thread(state);
  }
  sort.state_ = std::move(state);
  return sort;
}

template <SuffixIndex Index>
SuffixSort<Index>::~SuffixSort() {
  if (!thread_.joinable()) return;
  // A sort that may not be left reads bytes that only the caller keeps
  // alive.
  if (state_->may_leave) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

template <SuffixIndex Index>
IoResult<HeapArray<Index>> SuffixSort<Index>::finish() noexcept {
  State& sort = *state_;
  if (thread_.joinable()) {
    BD_RETURN_IF_ERROR(await_end(sort));
    // Its thread has only to end: joined, so that it never outlives the
    // lease it ran on.
    thread_.join();
  } else {
    BD_RETURN_IF_ERROR(sort_and_trim(sort.text, sort.suffixes, sort.threads));
  }
  BD_RETURN_IF_ERROR(checkpoint(sort.control));
  HeapArray<Index> suffixes = std::move(sort.suffixes);
  state_.reset();
  return suffixes;
}

template <SuffixIndex Index>
IoResult<HeapArray<Index>> build_suffix_array(std::span<const std::uint8_t> text,
                                              SuffixSortSettings settings) noexcept {
  BD_TRY(sort, SuffixSort<Index>::start(text, std::move(settings)));
  return sort->finish();
}

template class SuffixSort<std::int32_t>;
template class SuffixSort<std::int64_t>;
template IoResult<SuffixArray32> build_suffix_array<std::int32_t>(std::span<const std::uint8_t>,
                                                                  SuffixSortSettings) noexcept;
template IoResult<SuffixArray64> build_suffix_array<std::int64_t>(std::span<const std::uint8_t>,
                                                                  SuffixSortSettings) noexcept;

}  // namespace bindelta
