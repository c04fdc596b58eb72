// check_memory_operations: the in-memory operations the buffer functions
// call, driven as the addon drives them (fuzz_checks.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/memory_sink.h"
#include "format/content_hash.h"
#include "format/trailer.h"
#include "operations/diff_operation.h"
#include "operations/integrity.h"
#include "operations/patch_operation.h"
#include "operations/texts.h"
#include "support/control_stream.h"
#include "support/fuzz_checks.h"
#include "support/streams.h"
#include "support/zstd_frames.h"

// The allocator hooks of the sanitizer runtimes; absent (null) in a build
// without them, where the memory bound is not measured.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

namespace bindelta::support {
namespace {

// Inputs beyond these are cut, so that a run takes milliseconds.
constexpr std::size_t kMostOld = 4096;
constexpr std::size_t kMostRest = 8192;
// What the decoder (its context and windows, which the frames made here
// keep small) and the applier's chunk take beside the rebuilt bytes.
constexpr std::size_t kWorkingMemory = std::size_t{1} << 20;
// A copy that decodes to twice that, in RLE blocks of 1 KiB.
constexpr unsigned kBombWindowLog = 10;
constexpr std::size_t kBombBlocks = 2048;
// Entries that move nothing, 2 GiB of them in 128 KiB RLE blocks: a patch
// that would run for many seconds unless cancelled.
constexpr unsigned kEndlessWindowLog = 17;
constexpr std::size_t kEndlessBlocks = 16384;
// How long a cancelled operation may take to end.
constexpr auto kSoon = std::chrono::seconds(2);

struct Input {
  std::uint8_t mode = 0;
  std::uint8_t cancel_at = 0;
  std::uint64_t max_size = 0;
  std::span<const std::uint8_t> old;
  std::span<const std::uint8_t> rest;
};

// Layout: mode byte, cancel byte, limit byte, 16-bit old length, old bytes,
// the rest; a limit byte below 128 allows 64 bytes per unit, any other 64
// MiB.
Input parse(std::span<const std::uint8_t> input) {
  Input parsed;
  if (input.size() < 5) return parsed;
  parsed.mode = input[0];
  parsed.cancel_at = input[1];
  parsed.max_size = input[2] < 128 ? std::uint64_t{input[2]} * 64 : std::uint64_t{64} << 20;
  const std::size_t declared = input[3] | (std::size_t{input[4]} << 8);
  const auto body = input.subspan(5);
  const std::size_t old_length = std::min({declared, body.size(), kMostOld});
  parsed.old = body.first(old_length);
  parsed.rest = body.subspan(old_length).first(std::min(body.size() - old_length, kMostRest));
  return parsed;
}

// An operation's result as the addon sees it.
struct Result {
  bool ok = false;
  bool cancelled = false;
  std::string reason;
  Bytes bytes;
  friend bool operator==(const Result&, const Result&) = default;
};

Result result_of(const CallResult<ByteBuffer>& result) {
  if (!result) return {false, result.error().cancelled(), result.error().reason, {}};
  return {true, false, {}, Bytes(result->bytes().begin(), result->bytes().end())};
}

Result failure(const IoError& error) { return {false, false, error.text, {}}; }

std::string describe(const Result& result) {
  if (result.ok) return "success with " + std::to_string(result.bytes.size()) + " bytes";
  return (result.cancelled ? "cancelled: " : "failure: ") + result.reason;
}

std::string mismatch(std::string_view what, const Result& got, const Result& expected) {
  return std::string(what) + ": got " + describe(got) + ", expected " + describe(expected);
}

// The most heap in use at once while a step runs, beyond what was in use
// when it began; nullopt without the sanitizer hooks.
class HeapPeak {
 public:
  static std::optional<std::size_t> of(const std::function<void()>& step) {
    if (!install()) {
      step();
      return std::nullopt;
    }
    in_use_ = 0;
    peak_ = 0;
    tracking_ = true;
    step();
    tracking_ = false;
    return static_cast<std::size_t>(std::max<std::int64_t>(peak_.load(), 0));
  }

 private:
  static bool install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_get_allocated_size != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
  }
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!tracking_) return;
    const std::int64_t now = in_use_ += static_cast<std::int64_t>(size);
    if (now > peak_) peak_ = now;
  }
  static void on_free(const volatile void* pointer) {
    if (tracking_ && pointer != nullptr) in_use_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
  }

  // Only the calling thread allocates while tracking.
  static inline std::atomic<bool> tracking_{false};
  static inline std::atomic<std::int64_t> in_use_{0};
  static inline std::atomic<std::int64_t> peak_{0};
};

// One thread, for all runs, that cancels an armed operation when its time
// comes and traps when it has not ended within kSoon of that. It lives to
// the end of the process.
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* const watchdog = new Watchdog;
    return *watchdog;
  }

  void arm(TaskControl& control, std::chrono::microseconds delay) {
    const std::lock_guard lock(mutex_);
    control_ = &control;
    cancel_at_ = std::chrono::steady_clock::now() + delay;
    ++generation_;
    changed_.notify_all();
  }
  // Returns once the watchdog no longer touches the control.
  void disarm() {
    const std::lock_guard lock(mutex_);
    control_ = nullptr;
    ++generation_;
    changed_.notify_all();
  }

 private:
  Watchdog() {
    std::thread([this] { watch(); }).detach();
  }

  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return control_ != nullptr; });
      const std::uint64_t armed = generation_;
      const auto moved_on = [&] { return generation_ != armed; };
      if (changed_.wait_until(lock, cancel_at_, moved_on)) continue;
      control_->cancel();
      if (!changed_.wait_for(lock, kSoon, moved_on)) {
        std::fprintf(stderr, "a cancelled operation did not end within %lld s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSoon).count()));
        __builtin_trap();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  TaskControl* control_ = nullptr;
  std::chrono::steady_clock::time_point cancel_at_;
  std::uint64_t generation_ = 0;
};

// Runs `operation` cancelled at the point `at` names (1: before it starts,
// more: up to half a millisecond after, in steps of 8 us), and traps when
// it does not end within kSoon of the cancellation.
Result run_cancelled(std::uint8_t at, const std::function<CallResult<ByteBuffer>(TaskControl&)>& operation) {
  TaskControl control;
  if (at == 1) control.cancel();
  Watchdog::instance().arm(control, std::chrono::microseconds(at < 2 ? 0 : 8 * ((at - 2) % 64)));
  Result result = result_of(operation(control));
  Watchdog::instance().disarm();
  return result;
}

// Cancelled anywhere, an operation fails as cancelled or ends as it would
// have ended anyway; cancelled before it starts, it never succeeds.
std::string check_cancelled(std::uint8_t at, const Result& uncancelled,
                            const std::function<CallResult<ByteBuffer>(TaskControl&)>& operation) {
  if (at == 0) return {};
  const Result got = run_cancelled(at, operation);
  if (!got.cancelled && got != uncancelled) return mismatch("cancelled", got, uncancelled);
  if (at == 1 && got.ok) return "an operation cancelled before it started succeeded";
  return {};
}

Bytes trailer_bytes(std::span<const std::uint8_t> old, std::span<const std::uint8_t> named) {
  const TrailerBytes trailer = encode_trailer(PatchTrailer{old.size(), hash_of(old), named.size(), hash_of(named)});
  return Bytes(trailer.begin(), trailer.end());
}

// One more entry, copying 2 MiB of `byte` from the stream: its frame, in
// RLE blocks, and the stream with it as the reference reads it.
constexpr std::size_t kBombLength = kBombBlocks << kBombWindowLog;

Bytes copy_bomb_entry() { return ControlStream().entry(0, kBombLength, 0).bytes(); }

Bytes copy_bomb(std::uint8_t byte) { return rle_frame(kBombWindowLog, copy_bomb_entry(), byte, kBombBlocks); }

Bytes with_copy_bomb(std::span<const std::uint8_t> stream, std::uint8_t byte) {
  Bytes lengthened = joined(Bytes(stream.begin(), stream.end()), copy_bomb_entry());
  return joined(std::move(lengthened), Bytes(kBombLength, byte));
}

// The patch, and then a frame of entries that move nothing, before its
// trailer if it has one (a trailer is last).
Bytes endless(std::span<const std::uint8_t> patch, bool has_trailer) {
  const std::size_t frames = has_trailer ? patch.size() - kTrailerSize : patch.size();
  Bytes lengthened(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(frames));
  lengthened = joined(std::move(lengthened), rle_frame(kEndlessWindowLog, {}, 0, kEndlessBlocks));
  return joined(std::move(lengthened), patch.subspan(frames));
}

// The patch run as it is, then cancelled; and, lengthened by entries that
// move nothing, cancelled again, where it must end soon and never succeed.
std::string check_patch_cancelled(const Input& input, std::span<const std::uint8_t> patch, bool has_trailer,
                                  const Result& uncancelled) {
  const auto patch_of = [&](std::span<const std::uint8_t> bytes) {
    return [&input, bytes](TaskControl& control) { return patch_bytes(input.old, bytes, input.max_size, &control); };
  };
  if (std::string fault = check_cancelled(input.cancel_at, uncancelled, patch_of(patch)); !fault.empty()) return fault;
  if (input.cancel_at == 0) return {};
  const Bytes lengthened = endless(patch, has_trailer);
  if (run_cancelled(input.cancel_at, patch_of(lengthened)).ok) return "an endless patch succeeded";
  return {};
}

// Arbitrary patch bytes: a success is within the limit and, with a
// trailer, exactly its new size.
std::string check_hostile_patch(const Input& input) {
  const Result got = result_of(patch_bytes(input.old, input.rest, input.max_size));
  auto trailer = trailer_of(input.rest);
  if (got.ok && got.bytes.size() > input.max_size) return "a patch rebuilt more than the limit";
  if (got.ok && trailer && *trailer && got.bytes.size() != (*trailer)->new_size) {
    return "a patch rebuilt other than its trailer's new size";
  }
  return check_patch_cancelled(input, input.rest, trailer && *trailer, got);
}

// The control stream in a frame; mode bits 2-3: no trailer (0), one true
// to the stream (1, 2) or one naming a shorter new file (3); bit 4, for a
// stream the reference applies, appends a copy of 2 MiB, which the trailer
// does not name. The result is what the reference applier, the limit and
// the trailer's new size say, and the heap never holds more than the
// rebuilt bytes allow.
std::string check_wrapped_stream(const Input& input) {
  const Outcome applied = reference_apply(input.old, input.rest);
  const bool bomb = applied.ok && (input.mode & 0x10) != 0;
  // The copy is an entry like any other: after a last seek that leaves the
  // old cursor beyond the old bytes, it fails.
  const Outcome reference = bomb ? reference_apply(input.old, with_copy_bomb(input.rest, input.mode)) : applied;
  const unsigned trailer_kind = reference.ok ? (input.mode >> 2) & 3 : 0;
  const Bytes& rebuilt = reference.output;
  std::span<const std::uint8_t> named = applied.output;
  if (trailer_kind == 3 && !named.empty()) named = named.first(input.rest.size() % named.size());

  Bytes patch = zstd_frame(input.rest, {.declare_size = true, .level = 1});
  if (bomb) patch = joined(std::move(patch), copy_bomb(input.mode));
  if (trailer_kind != 0) patch = joined(std::move(patch), trailer_bytes(input.old, named));

  Result expected{true, false, {}, rebuilt};
  if (!reference.ok) {
    expected = {false, false, reference.text, {}};
  } else if (trailer_kind != 0 && named.size() > input.max_size) {
    expected = failure(result_too_large(input.max_size));
  } else if (trailer_kind != 0 && named.size() != rebuilt.size()) {
    expected = failure(new_file_mismatch({input.old.size(), hash_of(input.old), named.size(), hash_of(named)}));
  } else if (rebuilt.size() > input.max_size) {
    expected = failure(result_too_large(input.max_size));
  }
  // Each byte rebuilt takes a byte of the stream, so a stream the reference
  // refuses can reach the limit first only when it is longer.
  const bool comparable = reference.ok || input.rest.size() <= input.max_size;

  Result got;
  const auto peak = HeapPeak::of([&] { got = result_of(patch_bytes(input.old, patch, input.max_size)); });
  if (comparable && got != expected) return mismatch("patch_bytes", got, expected);
  if (!comparable && got.ok) return "patch_bytes succeeded on a stream the reference refuses";
  // Without a trailer the rebuilt bytes grow geometrically, the old block
  // and the one twice its size held at once.
  const std::uint64_t output_bound =
      trailer_kind != 0 ? named.size() : 3 * std::min<std::uint64_t>(input.max_size, rebuilt.size());
  if (peak && *peak > output_bound + kWorkingMemory) {
    return "patch_bytes held " + std::to_string(*peak) + " bytes for at most " + std::to_string(output_bound) +
           " rebuilt";
  }
  return check_patch_cancelled(input, patch, trailer_kind != 0, got);
}

// Old and new through diff_bytes and back through patch_bytes, with the
// settings mode bits 2-6 choose: the rebuild is exact, a limit too small
// for the patch or the new bytes fails as too large.
std::string check_diff_round_trip(const Input& input) {
  static constexpr int kLevels[] = {1, 3, 5, 6};
  DiffSettings settings;
  settings.integrity = (input.mode & 0x04) != 0;
  settings.search = (input.mode & 0x08) != 0 ? SearchKind::compact : SearchKind::bsdiff;
  settings.compression.level = kLevels[(input.mode >> 4) & 3];
  settings.threads = (input.mode & 0x40) != 0 ? 2 : 1;
  // The old bytes in a copy the call shares, as the addon holds them, so
  // that a cancelled sort is left to end on its own.
  const auto old = std::make_shared<const Bytes>(input.old.begin(), input.old.end());
  const auto diff = [&](TaskControl* control) {
    return diff_bytes(*old, old, input.rest, settings, input.max_size, control);
  };
  const Result patch = result_of(diff(nullptr));
  if (!patch.ok && patch.reason.rfind(texts::kResultTooLarge, 0) != 0) return "diff_bytes failed: " + patch.reason;
  if (std::string fault = check_cancelled(input.cancel_at, patch, [&](TaskControl& control) { return diff(&control); });
      !fault.empty()) {
    return fault;
  }
  if (!patch.ok) return {};
  const Result rebuilt = result_of(patch_bytes(input.old, patch.bytes, input.max_size));
  const Result expected = input.rest.size() <= input.max_size
                              ? Result{true, false, {}, Bytes(input.rest.begin(), input.rest.end())}
                              : failure(result_too_large(input.max_size));
  if (rebuilt != expected) return mismatch("the round trip", rebuilt, expected);
  return check_patch_cancelled(input, patch.bytes, settings.integrity, rebuilt);
}

}  // namespace

std::string check_memory_operations(std::span<const std::uint8_t> input) {
  const Input parsed = parse(input);
  switch (parsed.mode & 3) {
    case 0: return check_hostile_patch(parsed);
    case 1: return check_wrapped_stream(parsed);
    default: return check_diff_round_trip(parsed);
  }
}

}  // namespace bindelta::support
