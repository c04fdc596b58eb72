// What a running operation takes from JavaScript besides its arguments: the
// AbortSignal it listens to and the progress callback it reports to, held
// from its start to its end (a promise task, a patch stream).
#pragma once

#include <node_api.h>

#include <cstdint>

#include "addon/environment.h"
#include "addon/options.h"
#include "addon/values.h"
#include "control/task_control.h"

namespace bindelta {

// A JavaScript value kept alive by a reference of count 1 while held.
class HeldValue {
 public:
  HeldValue() = default;
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() { reset(); }

  [[nodiscard]] AddonStatus hold(napi_env env, napi_value value) noexcept {
    reset();
    env_ = env;
    if (const napi_status status = napi_create_reference(env, value, 1, &reference_); status != napi_ok) {
      reference_ = nullptr;
      return std::unexpected(napi_failure(status, "Failed to hold a value"));
    }
    return {};
  }
  [[nodiscard]] bool holds() const noexcept { return reference_ != nullptr; }
  [[nodiscard]] napi_value get() const noexcept {
    napi_value value = nullptr;
    if (reference_ != nullptr && napi_get_reference_value(env_, reference_, &value) != napi_ok) return nullptr;
    return value;
  }
  void reset() noexcept {
    if (reference_ == nullptr) return;
    napi_delete_reference(env_, reference_);
    reference_ = nullptr;
  }

 private:
  napi_env env_ = nullptr;
  napi_ref reference_ = nullptr;
};

// signal.aborted; InvalidArg (not_a_signal) when it is no boolean.
[[nodiscard]] AddonResult<bool> is_aborted(napi_env env, napi_value signal) noexcept;
// The signal's reason, null when it cannot be read.
[[nodiscard]] napi_value reason_of(napi_env env, napi_value signal) noexcept;

// The signal and the progress callback of one operation (JavaScript thread).
class TaskHookHolder {
 public:
  // Holds the callback, and listens to the signal with a listener that
  // cancels the environment's task `number` (not the task itself: the
  // signal may keep the listener, and call it, long after the task ended).
  [[nodiscard]] AddonStatus attach(napi_env env, TaskNumber number, const TaskHooks& hooks) noexcept;
  // Lets go of the signal, best effort: a signal that fires later must not
  // reach a freed task.
  void detach(napi_env env) noexcept;
  // The reason of the signal, null without one.
  [[nodiscard]] napi_value abort_reason(napi_env env) const noexcept;

  // Tells the callback of the phases that ended since the last report and
  // of the phase in work; `finished`: the operation succeeded, so every
  // phase it began has ended. A callback that throws cancels `control`,
  // and its exception is kept for the operation to fail with.
  void report(napi_env env, TaskControl& control, bool finished) noexcept;
  [[nodiscard]] bool threw() const noexcept { return thrown_.holds(); }
  [[nodiscard]] napi_value take_thrown() noexcept { return thrown_.take(); }

 private:
  // False when the callback threw.
  bool tell(napi_env env, TaskControl& control, Phase phase, std::uint64_t completed, std::uint64_t total) noexcept;

  HeldValue signal_;
  HeldValue abort_listener_;
  HeldValue on_progress_;
  CaughtException thrown_;
  Phase reported_phase_ = Phase::none;
  std::uint64_t reported_completed_ = 0;
  std::uint32_t ended_ = 0;  // phases whose end was told
};

}  // namespace bindelta
