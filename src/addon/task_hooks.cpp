/*
 * Ties a running operation to JavaScript through an AbortSignal and a progress callback. attach
 * holds both and adds a listener that knows the task only by its number; when the signal fires,
 * the environment is asked to cancel that number. report turns the counters of the task's control
 * into callback calls and remembers what was told, so that an ended phase is not told again. A
 * callback that throws cancels the control, and its exception waits for the operation to take it.
 * detach removes the listener and drops the signal, even after an attach that stopped part way.
 */
#include "addon/task_hooks.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace bindelta {
namespace {

// signal.addEventListener('abort', listener) or removeEventListener.
AddonStatus call_listener_method(napi_env env, napi_value signal, const char* method, napi_value listener) noexcept {
  BD_TRY(function, named_property(env, signal, method));
  BD_TRY(event, make_string(env, "abort"));
  std::array<napi_value, 2> args = {*event, listener};
  napi_value ignored = nullptr;
  if (const napi_status status = napi_call_function(env, signal, *function, args.size(), args.data(), &ignored);
      status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to call the signal"));
  }
  return {};
}

napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return nullptr;
  if (Environment* environment = Environment::existing(env); environment != nullptr) {
    // The callback's data pointer carries the number itself, not an address, so there is nothing
    // to free or follow here however late the signal fires.
    environment->cancel(reinterpret_cast<TaskNumber>(data));
  }
  return nullptr;
}

}  // namespace

AddonResult<bool> is_aborted(napi_env env, napi_value signal) noexcept {
  BD_TRY(aborted, named_property(env, signal, "aborted"));
  napi_valuetype type = napi_undefined;
  if (const napi_status status = napi_typeof(env, *aborted, &type); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  if (type != napi_boolean) return std::unexpected(not_a_signal());
  bool flag = false;
  if (const napi_status status = napi_get_value_bool(env, *aborted, &flag); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  return flag;
}

napi_value reason_of(napi_env env, napi_value signal) noexcept {
  if (signal == nullptr) return nullptr;
  auto reason = named_property(env, signal, "reason");
  return reason ? *reason : nullptr;
}

AddonStatus TaskHookHolder::attach(napi_env env, TaskNumber number, const TaskHooks& hooks) noexcept {
  if (hooks.on_progress != nullptr) BD_RETURN_IF_ERROR(on_progress_.hold(env, hooks.on_progress));
  if (hooks.signal == nullptr) return {};
  napi_value listener = nullptr;
  if (const napi_status status =
          napi_create_function(env, "abort", NAPI_AUTO_LENGTH, on_abort, reinterpret_cast<void*>(number), &listener);
      status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to create the abort listener"));
  }
  // Both references are taken before addEventListener runs, since detach can only remove a
  // listener it still holds; the other order could leave one registered that nothing can remove.
  BD_RETURN_IF_ERROR(signal_.hold(env, hooks.signal));
  BD_RETURN_IF_ERROR(abort_listener_.hold(env, listener));
  return call_listener_method(env, hooks.signal, "addEventListener", listener);
}

void TaskHookHolder::detach(napi_env env) noexcept {
  if (signal_.holds() && abort_listener_.holds()) {
    (void)call_listener_method(env, signal_.get(), "removeEventListener", abort_listener_.get());
    // removeEventListener may run the signal's own code and throw; an exception left pending would
    // surface from the caller's next step, so it is dropped.
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
  }
  abort_listener_.reset();
  signal_.reset();
}

napi_value TaskHookHolder::abort_reason(napi_env env) const noexcept {
  if (!signal_.holds()) return nullptr;
  napi_value signal = signal_.get();
  return signal == nullptr ? nullptr : reason_of(env, signal);
}

void TaskHookHolder::report(napi_env env, TaskControl& control, bool finished) noexcept {
  if (!on_progress_.holds() || thrown_.holds()) return;
  Phase current = Phase::none;
  // Walks from the last phase to the first and stops at the latest one begun; with none begun,
  // current stays none and the loop below tells nothing.
  for (std::size_t p = kPhaseCount - 1; p > 0 && current == Phase::none; --p) {
    if (control.has_begun(static_cast<Phase>(p))) current = static_cast<Phase>(p);
  }
  // Read after the phases: a count of the phase in work, or of a later one.
  const std::uint64_t completed_now = control.progress().completed;
  for (std::size_t p = 1; p < kPhaseCount; ++p) {
    const auto phase = static_cast<Phase>(p);
    // A phase that began after `current` was read is told next time,
    // after the end of the one before it.
    if (phase > current) break;
    const std::uint32_t bit = 1U << p;
    if (!control.has_begun(phase) || (ended_ & bit) != 0) continue;
    const std::uint64_t total = control.total_of(phase);
    // Say phase 1, with total 100, has just been passed and phase 2 is at 40 of 80. This tells 100
    // of 100 for phase 1, sets its bit 1U << 1, then tells 40 of 80. A next call with the count
    // still at 40 tells nothing.
    const bool over = finished || phase < current;
    // The count may already belong to a later phase and exceed this total, so it is capped.
    const std::uint64_t completed = over ? total : std::min(completed_now, total);
    if (!over && phase == reported_phase_ && completed <= reported_completed_) continue;
    if (!tell(env, control, phase, completed, total)) return;
    reported_phase_ = phase;
    reported_completed_ = completed;
    if (completed == total) ended_ |= bit;
  }
}

bool TaskHookHolder::tell(napi_env env, TaskControl& control, Phase phase, std::uint64_t completed,
                          std::uint64_t total) noexcept {
  auto object = make_object(env);
  auto name = make_string(env, phase_name(phase));
  auto done = make_number(env, static_cast<double>(completed));
  auto all = make_number(env, static_cast<double>(total));
  napi_value callback = on_progress_.get();
  napi_value undefined = nullptr;
  if (!object || !name || !done || !all || callback == nullptr || napi_get_undefined(env, &undefined) != napi_ok ||
      !set_property(env, *object, "phase", *name) || !set_property(env, *object, "completed", *done) ||
      !set_property(env, *object, "total", *all)) {
    return true;
  }
  napi_value ignored = nullptr;
  if (napi_call_function(env, undefined, callback, 1, &*object, &ignored) == napi_ok) return true;
  bool pending = false;
  napi_value exception = nullptr;
  // Without a pending exception, JavaScript cannot run any more: the
  // environment's watch cancels the task.
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return true;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return true;
  // Holding the exception serves twice: settling can reject with it, and later calls of report
  // return at once.
  thrown_ = CaughtException(env, exception);
  control.cancel();
  return false;
}

}  // namespace bindelta
