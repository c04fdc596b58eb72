#include "diff/periodic_runs.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "control/thread_team.h"
#include "diff/byte_words.h"

namespace bindelta {
namespace {

// How many bytes find() passes between looks at its control.
constexpr std::uint64_t kPollEvery = std::uint64_t{1} << 20;

// Whether the block of `period` bytes at `block` is made of a shorter block
// repeated, so that its stretch belongs to a run of that shorter period.
bool repeats_shorter_block(const std::uint8_t* block, std::uint64_t period) noexcept {
  for (std::uint64_t divisor = 1; divisor < period; ++divisor) {
    if (period % divisor != 0) continue;
    if (std::memcmp(block, block + divisor, period - divisor) == 0) return true;
  }
  return false;
}

// Bit p - 1 is set when the four bytes at p equal the four at 0, for p in
// [1, 64]: the positions whose word may recur p bytes on. Reads bytes
// [0, 68).
std::uint64_t recurrences(const std::uint8_t* bytes) noexcept {
#ifdef __SSE2__
  std::uint64_t mask = ~std::uint64_t{0};
  for (int k = 0; k < 4; ++k) {
    const __m128i first = _mm_set1_epi8(static_cast<char>(bytes[k]));
    std::uint64_t equal_here = 0;
    for (int chunk = 0; chunk < 4; ++chunk) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 1 + k + 16 * chunk));
      const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, first)));
      equal_here |= std::uint64_t{equal} << (16 * chunk);
    }
    mask &= equal_here;
  }
  return mask;
#else
  std::uint32_t head;
  std::memcpy(&head, bytes, sizeof(head));
  std::uint64_t mask = 0;
  for (unsigned p = 1; p <= 64; ++p) {
    std::uint32_t there;
    std::memcpy(&there, bytes + p, sizeof(there));
    mask |= std::uint64_t{there == head} << (p - 1);
  }
  return mask;
#endif
}

}  // namespace

IoStatus PeriodicRuns::append(const Run& run) noexcept {
  if (count_ == runs_.size()) {
    BD_TRY(larger, HeapArray<Run>::zeroed(std::max<std::size_t>(64, 2 * runs_.size())));
    if (count_ > 0) std::memcpy(larger->data(), runs_.data(), count_ * sizeof(Run));
    runs_ = std::move(*larger);
  }
  runs_[count_++] = run;
  return {};
}

IoResult<PeriodicRuns> PeriodicRuns::find(std::span<const std::uint8_t> bytes, const TaskControl* control) noexcept {
  PeriodicRuns found;
  const std::uint8_t* data = bytes.data();
  const std::uint64_t n = bytes.size();
  // A stretch of kMinLength bytes holds [i, i + 8 + period) for some i that
  // is a multiple of 32, and there byte i recurs `period` bytes on, so
  // only those candidates are looked at closely. resumed[period] is where
  // the last stretch of that period (or of a divisor of it) ended.
  static_assert(kMinLength >= 32 + 8 + kMaxPeriod);
  std::array<std::uint64_t, kMaxPeriod + 1> resumed{};
  for (std::uint64_t i = 0; n >= 8 + kMaxPeriod && i <= n - 8 - kMaxPeriod; i += 32) {
    if (i % kPollEvery == 0) BD_RETURN_IF_ERROR(checkpoint(control));
    const std::uint64_t word = load_word(data + i);
    for (std::uint64_t candidates = recurrences(data + i); candidates != 0; candidates &= candidates - 1) {
      const auto period = static_cast<std::uint64_t>(__builtin_ctzll(candidates)) + 1;
      if (i < resumed[period] || word != load_word(data + i + period)) continue;
      std::uint64_t start = i;
      while (start > resumed[period] && data[start - 1] == data[start - 1 + period]) --start;
      std::uint64_t end = i + 8;
      while (end + 8 + period <= n && load_word(data + end) == load_word(data + end + period)) end += 8;
      while (end + period < n && data[end] == data[end + period]) ++end;
      // The multiples of the period hold over the same stretch.
      for (std::uint64_t multiple = period; multiple <= kMaxPeriod; multiple += period) {
        resumed[multiple] = std::max(resumed[multiple], end);
      }
      if (end + period - start < kMinLength || repeats_shorter_block(data + start, period)) continue;
      BD_RETURN_IF_ERROR(found.append({start, end + period, period}));
    }
  }
  std::sort(found.runs_.data(), found.runs_.data() + found.count_,
            [](const Run& a, const Run& b) { return a.start < b.start; });
  BD_RETURN_IF_ERROR(found.map_blocks(n));
  return found;
}

namespace {

// A long run is looked for at one position in every kLongStride: one whose
// first kLongCheck bytes recur some period on is followed to its ends.
// Runs of kMinLongLength hold such a position with room for the check.
constexpr std::uint64_t kLongStride = PeriodicRuns::kMaxLongPeriod;
constexpr std::uint64_t kLongCheck = 256;
static_assert(PeriodicRuns::kMinLongLength >= kLongStride + PeriodicRuns::kMaxLongPeriod + kLongCheck);

// Words a look at one position may compare beyond the first of each
// period: where the same words recur at many distances without a period
// (zeros between sparse values), the look is given up.
constexpr std::uint64_t kLongLookWords = 1024;

// The least period in (kMaxPeriod, kMaxLongPeriod] whose first kLongCheck
// bytes from `at` recur, or 0.
std::uint64_t long_period_at(std::span<const std::uint8_t> bytes, std::uint64_t at) noexcept {
  const std::uint8_t* data = bytes.data() + at;
  const std::uint64_t word = load_word(data);
  const std::uint64_t most = std::min(PeriodicRuns::kMaxLongPeriod, bytes.size() - at - kLongCheck);
  std::uint64_t budget = kLongLookWords;
  for (std::uint64_t period = PeriodicRuns::kMaxPeriod + 1; period <= most; ++period) {
    if (load_word(data + period) != word) continue;
    std::uint64_t i = 8;
    while (i < kLongCheck && budget > 0 && load_word(data + i) == load_word(data + i + period)) {
      i += 8;
      --budget;
    }
    if (i >= kLongCheck) return period;
    if (budget == 0) return 0;
    --budget;
  }
  return 0;
}

}  // namespace

IoResult<PeriodicRuns> PeriodicRuns::find_long(std::span<const std::uint8_t> bytes, const PeriodicRuns& short_runs,
                                               const TaskControl* control) noexcept {
  PeriodicRuns found;
  const std::uint8_t* data = bytes.data();
  const std::uint64_t n = bytes.size();
  std::uint64_t floor = 0;  // the end of the last stretch followed
  for (std::uint64_t at = 0; n >= kMaxPeriod + 1 + kLongCheck && at + kMaxPeriod + 1 + kLongCheck <= n;) {
    if (control != nullptr && control->cancelled()) break;
    if (const Run* run = short_runs.may_hold(at) ? short_runs.around(at) : nullptr; run != nullptr) {
      at = std::max(at + 1, run->end);
      continue;
    }
    const std::uint64_t period = long_period_at(bytes, at);
    if (period == 0) {
      at += kLongStride;
      continue;
    }
    std::uint64_t start = at;
    while (start >= floor + 8 && load_word(data + start - 8) == load_word(data + start - 8 + period)) start -= 8;
    while (start > floor && data[start - 1] == data[start - 1 + period]) --start;
    std::uint64_t end = at + kLongCheck;
    while (end + 8 + period <= n && load_word(data + end) == load_word(data + end + period)) end += 8;
    while (end + period < n && data[end] == data[end + period]) ++end;
    if (end + period - start >= kMinLongLength) BD_RETURN_IF_ERROR(found.append({start, end + period, period}));
    // The next stretch starts behind this one's end, where its period breaks.
    floor = end + period;
    at = std::max(at + kLongStride, floor);
  }
  BD_RETURN_IF_ERROR(found.map_blocks(n));
  return found;
}

IoStatus PeriodicRuns::map_blocks(std::uint64_t size) noexcept {
  if (count_ == 0) return {};
  const std::uint64_t blocks = (size >> kBlockShift) + 1;
  BD_TRY(map, HeapArray<std::uint64_t>::zeroed(blocks / 64 + 1));
  blocks_ = std::move(*map);
  for (const Run& run : runs()) {
    for (std::uint64_t block = run.start >> kBlockShift; block <= (run.end - 1) >> kBlockShift; ++block) {
      blocks_[block / 64] |= std::uint64_t{1} << (block % 64);
    }
  }
  return {};
}

const PeriodicRuns::Run* PeriodicRuns::around(std::uint64_t position) const noexcept {
  const std::span<const Run> all = runs();
  const auto after = std::upper_bound(all.begin(), all.end(), position,
                                      [](std::uint64_t at, const Run& run) { return at < run.start; });
  if (after == all.begin()) return nullptr;
  const Run& run = *(after - 1);
  return position < run.end ? &run : nullptr;
}

IoResult<InputRuns> InputRuns::find(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                                    const TaskControl* control, unsigned threads) noexcept {
  IoResult<PeriodicRuns> old_runs;
  IoResult<PeriodicRuns> new_runs;
  ThreadTeam team(std::min(threads, 2U));
  team.run([&](unsigned member) {
    if (member == 0) old_runs = PeriodicRuns::find(old, control);
    if (member == 1 || team.size() == 1) new_runs = PeriodicRuns::find(new_bytes, control);
  });
  BD_RETURN_IF_ERROR(old_runs);
  BD_RETURN_IF_ERROR(new_runs);
  return InputRuns{std::move(*old_runs), std::move(*new_runs)};
}

}  // namespace bindelta
