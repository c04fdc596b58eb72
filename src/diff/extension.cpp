#include "diff/extension.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "diff/byte_words.h"
#include "diff/entry_writer.h"

namespace bindelta {
namespace {

// A walk looks for periodic stretches every this many steps, and crosses
// one when it holds at least kMinPeriods whole periods of at most
// kMaxJointPeriod steps (the least common multiple of the two or three
// sides' periods).
constexpr std::uint64_t kLookStride = 64;
constexpr std::uint64_t kMinPeriods = 2;
constexpr std::uint64_t kMaxJointPeriod = 4096;

// One period of a walk's steps: what they add up to, and the first prefix
// (1 to `length` steps) with the highest sum.
struct PeriodScore {
  std::uint64_t length = 0;
  std::int64_t sum = 0;
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  std::uint64_t best_at = 0;
};

// A walk over step scores that keeps the first length with the highest
// running score, 0 when none rises above 0.
class FirstMaximum {
 public:
  void step(std::int64_t delta, std::uint64_t length_after) noexcept {
    score_ += delta;
    if (score_ > best_) {
      best_ = score_;
      length_ = length_after;
    }
  }
  // Steps that each add 1: only the last can be a first highest score.
  void rise(std::uint64_t steps, std::uint64_t length_after) noexcept {
    step(static_cast<std::int64_t>(steps), length_after);
  }
  // Steps that add `delta` in all and cannot rise by more than `most`.
  [[nodiscard]] bool may_reach_best(std::int64_t most) const noexcept { return score_ + most > best_; }
  void pass(std::int64_t delta) noexcept { score_ += delta; }

  // `periods` repetitions of `period`, from length `length_before` on. A
  // rising period puts the highest score in the last repetition, any other
  // in the first.
  void repeat(const PeriodScore& period, std::uint64_t periods, std::uint64_t length_before) noexcept {
    const std::uint64_t peak_period = period.sum > 0 ? periods - 1 : 0;
    const std::int64_t peak = score_ + static_cast<std::int64_t>(peak_period) * period.sum + period.best;
    if (peak > best_) {
      best_ = peak;
      length_ = length_before + peak_period * period.length + period.best_at;
    }
    score_ += static_cast<std::int64_t>(periods) * period.sum;
  }

  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }

 private:
  std::int64_t score_ = 0;
  std::int64_t best_ = 0;  // the score of length_
  std::uint64_t length_ = 0;
};

// A stretch that repeats with `period` for `length` bytes (0: none).
struct Repeat {
  std::uint64_t period = 0;
  std::uint64_t length = 0;
};

// The stretch from `position` on inside one run.
Repeat repeat_from(const PeriodicRuns& runs, std::uint64_t position) noexcept {
  if (!runs.may_hold(position)) return {};
  const PeriodicRuns::Run* run = runs.around(position);
  if (run == nullptr) return {};
  return {run->period, run->end - position};
}

// The stretch just before `end` inside one run.
Repeat repeat_before(const PeriodicRuns& runs, std::uint64_t end) noexcept {
  if (end == 0 || !runs.may_hold(end - 1)) return {};
  const PeriodicRuns::Run* run = runs.around(end - 1);
  if (run == nullptr) return {};
  return {run->period, end - run->start};
}

// The longer of the stretches that the short and the long runs give.
Repeat longer(const Repeat& a, const Repeat& b) noexcept { return a.length >= b.length ? a : b; }

// Where both repeat, the comparison of the two repeats with the least
// common multiple of their periods.
Repeat together(const Repeat& a, const Repeat& b) noexcept {
  if (a.period == 0 || b.period == 0) return {};
  const std::uint64_t period = std::lcm(a.period, b.period);
  if (period > kMaxJointPeriod) return {};
  return {period, std::min(a.length, b.length)};
}

// Crosses the whole periods of `repeat` that fit in `room` steps from
// length `at` in one move of `walk`, where `delta(t)` is the score of step
// at + t; returns the steps crossed, 0 when too few periods fit.
template <class Delta>
std::uint64_t cross_periods(FirstMaximum& walk, const Repeat& repeat, std::uint64_t room, std::uint64_t at,
                            const Delta& delta) noexcept {
  if (repeat.period == 0) return 0;
  const std::uint64_t periods = std::min(repeat.length, room) / repeat.period;
  if (periods < kMinPeriods) return 0;
  PeriodScore period;
  period.length = repeat.period;
  for (std::uint64_t t = 0; t < repeat.period; ++t) {
    period.sum += delta(at + t);
    if (period.sum > period.best) {
      period.best = period.sum;
      period.best_at = t + 1;
    }
  }
  walk.repeat(period, periods, at);
  return periods * repeat.period;
}

// The reach over `limit` steps, where step i agrees when equal(i), the
// steps [i, i + 8) differ where the bits of difference(i) are set, and
// repeats(i) is the stretch from step i on that both sides repeat.
template <class Equal, class Difference, class Repeats>
std::uint64_t reach(std::uint64_t limit, const Equal& equal, const Difference& difference,
                    const Repeats& repeats) noexcept {
  const auto delta = [&](std::uint64_t i) { return equal(i) ? std::int64_t{1} : std::int64_t{-1}; };
  FirstMaximum walk;
  std::uint64_t i = 0;
  std::uint64_t next_look = 0;
  while (limit - i >= 8) {
    if (i >= next_look) {
      next_look = i + kLookStride;
      if (const std::uint64_t crossed = cross_periods(walk, repeats(i), limit - i, i, delta); crossed != 0) {
        i += crossed;
        continue;
      }
    }
    const std::uint64_t bits = difference(i);
    if (bits == 0) {
      walk.rise(8, i + 8);
    } else if (!walk.may_reach_best(8)) {
      walk.pass(2 * static_cast<std::int64_t>(zero_byte_count(bits)) - 8);
    } else {
      for (std::uint64_t k = i; k < i + 8; ++k) walk.step(delta(k), k + 1);
    }
    i += 8;
  }
  for (; i < limit; ++i) walk.step(delta(i), i + 1);
  return walk.length();
}

// The reach of the alignment that pairs old[old_at] with new[new_at],
// forward from there or backward from just before.
template <bool kForward>
std::uint64_t reach_along(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                          std::uint64_t old_at, std::uint64_t new_at, std::uint64_t limit,
                          const Periodicity& periodicity) noexcept {
  const std::uint8_t* a = old.data() + old_at;
  const std::uint8_t* b = new_bytes.data() + new_at;
  // Step i reads byte i after the start, or byte i + 1 before the end.
  const auto byte_offset = [](std::uint64_t i) {
    return kForward ? static_cast<std::ptrdiff_t>(i) : -static_cast<std::ptrdiff_t>(i) - 1;
  };
  const auto word_offset = [](std::uint64_t i) {
    return kForward ? static_cast<std::ptrdiff_t>(i) : -static_cast<std::ptrdiff_t>(i) - 8;
  };
  const auto repeat = [](const PeriodicRuns& runs, const PeriodicRuns& long_runs, std::uint64_t at, std::uint64_t i) {
    return kForward ? longer(repeat_from(runs, at + i), repeat_from(long_runs, at + i))
                    : longer(repeat_before(runs, at - i), repeat_before(long_runs, at - i));
  };
  return reach(
      limit, [&](std::uint64_t i) { return a[byte_offset(i)] == b[byte_offset(i)]; },
      [&](std::uint64_t i) { return load_word(a + word_offset(i)) ^ load_word(b + word_offset(i)); },
      [&](std::uint64_t i) {
        return together(repeat(periodicity.old_runs, periodicity.old_long_runs, old_at, i),
                        repeat(periodicity.new_runs, periodicity.new_long_runs, new_at, i));
      });
}

// The split of an overlap of `length` bytes of new from `new_at`, read
// with the forward alignment from old[forward_at] and with the backward one
// from old[backward_at]: the first length with the highest score, counting
// +1 where new agrees with the forward alignment and -1 where it agrees
// with the backward one.
std::uint64_t overlap_split(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                            std::uint64_t new_at, std::uint64_t forward_at, std::uint64_t backward_at,
                            std::uint64_t length, const Periodicity& periodicity) noexcept {
  const std::uint8_t* n = new_bytes.data() + new_at;
  const std::uint8_t* f = old.data() + forward_at;
  const std::uint8_t* b = old.data() + backward_at;
  const auto delta = [&](std::uint64_t i) {
    return std::int64_t{n[i] == f[i] ? 1 : 0} - std::int64_t{n[i] == b[i] ? 1 : 0};
  };
  FirstMaximum walk;
  std::uint64_t i = 0;
  std::uint64_t next_look = 0;
  while (i < length) {
    if (i >= next_look) {
      next_look = i + kLookStride;
      const auto from = [&](const PeriodicRuns& runs, const PeriodicRuns& long_runs, std::uint64_t at) {
        return longer(repeat_from(runs, at + i), repeat_from(long_runs, at + i));
      };
      const Repeat repeat = together(together(from(periodicity.new_runs, periodicity.new_long_runs, new_at),
                                              from(periodicity.old_runs, periodicity.old_long_runs, forward_at)),
                                     from(periodicity.old_runs, periodicity.old_long_runs, backward_at));
      if (const std::uint64_t crossed = cross_periods(walk, repeat, length - i, i, delta); crossed != 0) {
        i += crossed;
        continue;
      }
    }
    // Eight bytes that agree with both alignments leave the score as it is.
    if (length - i >= 8 && load_word(n + i) == load_word(f + i) && load_word(n + i) == load_word(b + i)) {
      i += 8;
      continue;
    }
    walk.step(delta(i), i + 1);
    ++i;
  }
  return walk.length();
}

}  // namespace

std::uint64_t forward_reach(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                            std::uint64_t old_at, std::uint64_t new_at, std::uint64_t limit,
                            const Periodicity& periodicity) noexcept {
  return reach_along<true>(old, new_bytes, old_at, new_at, limit, periodicity);
}

std::uint64_t backward_reach(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                             std::uint64_t old_end, std::uint64_t new_end, std::uint64_t limit,
                             const Periodicity& periodicity) noexcept {
  return reach_along<false>(old, new_bytes, old_end, new_end, limit, periodicity);
}

Extension extension_before(std::span<const std::uint8_t> old, std::span<const std::uint8_t> new_bytes,
                           const EntryWriter& writer, std::uint64_t scan, const Match& match,
                           const Periodicity& periodicity) noexcept {
  const std::uint64_t last_scan = writer.last_scan();
  const std::uint64_t last_pos = writer.last_pos();
  Extension extension;
  extension.forward = forward_reach(old, new_bytes, last_pos, last_scan,
                                    std::min(scan - last_scan, old.size() - last_pos), periodicity);
  // The final entry has no match to reach back from.
  if (scan < new_bytes.size()) {
    extension.backward =
        backward_reach(old, new_bytes, match.position, scan, std::min(scan - last_scan, match.position), periodicity);
  }
  const std::uint64_t copy_begin = last_scan + extension.forward;
  const std::uint64_t copy_end = scan - extension.backward;
  if (copy_begin <= copy_end) return extension;
  const std::uint64_t overlap = copy_begin - copy_end;
  if (overlap > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return extension;
  const std::uint64_t shift = overlap_split(old, new_bytes, copy_end, last_pos + extension.forward - overlap,
                                            match.position - extension.backward, overlap, periodicity);
  extension.forward = extension.forward - overlap + shift;
  extension.backward -= shift;
  return extension;
}

}  // namespace bindelta
