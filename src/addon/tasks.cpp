#include "addon/tasks.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "addon/environment.h"
#include "addon/options.h"
#include "addon/values.h"
#include "control/task_control.h"

namespace bindelta {
namespace {

// Ends the four failure messages of starting a task.
constexpr std::string_view kRoutine = "run_task";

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

AddonResult<napi_value> property(napi_env env, napi_value object, const char* key) noexcept {
  napi_value value = nullptr;
  if (const napi_status status = napi_get_named_property(env, object, key, &value); status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to read a named property"));
  }
  return value;
}

// signal.addEventListener('abort', listener) or removeEventListener.
AddonStatus call_listener_method(napi_env env, napi_value signal, const char* method, napi_value listener) noexcept {
  BD_TRY(function, property(env, signal, method));
  BD_TRY(event, make_string(env, "abort"));
  std::array<napi_value, 2> args = {*event, listener};
  napi_value ignored = nullptr;
  if (const napi_status status = napi_call_function(env, signal, *function, args.size(), args.data(), &ignored);
      status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to call the signal"));
  }
  return {};
}

AddonResult<bool> is_aborted(napi_env env, napi_value signal) noexcept {
  BD_TRY(aborted, property(env, signal, "aborted"));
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

// The signal's reason, null when it cannot be read.
napi_value reason_of(napi_env env, napi_value signal) noexcept {
  if (signal == nullptr) return nullptr;
  auto reason = property(env, signal, "reason");
  return reason ? *reason : nullptr;
}

// One task from its start to its settling. The worker reaches only `job`,
// `control` and `outcome`; the rest belongs to the JavaScript thread.
// Completion frees it, after the worker is done with it.
class TaskRecord final : public RunningTask {
 public:
  std::unique_ptr<TaskJob> job;
  TaskControl control;
  std::optional<CallStatus> outcome;

  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  Environment* environment = nullptr;
  HeldValue signal;
  HeldValue abort_listener;
  HeldValue on_progress;
  // What the progress callback threw, which the task rejects with.
  CaughtException thrown;

  void report_progress(napi_env env) noexcept override { report(env, false); }
  void cancel() noexcept override { control.cancel(); }

  // Tells the callback of the phases that ended since the last report and
  // of the phase in work; `finished`: the operation succeeded, so every
  // phase it began has ended.
  void report(napi_env env, bool finished) noexcept {
    if (!on_progress.holds() || thrown.holds()) return;
    Phase current = Phase::none;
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
      const bool over = finished || phase < current;
      const std::uint64_t completed = over ? total : std::min(completed_now, total);
      if (!over && phase == reported_phase_ && completed <= reported_completed_) continue;
      if (!tell(env, phase, completed, total)) return;
      reported_phase_ = phase;
      reported_completed_ = completed;
      if (completed == total) ended_ |= bit;
    }
  }

 private:
  // False when the callback threw; the task is then cancelled.
  bool tell(napi_env env, Phase phase, std::uint64_t completed, std::uint64_t total) noexcept {
    auto object = make_object(env);
    auto name = make_string(env, phase_name(phase));
    auto done = make_number(env, static_cast<double>(completed));
    auto all = make_number(env, static_cast<double>(total));
    napi_value callback = on_progress.get();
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
    thrown = CaughtException(env, exception);
    control.cancel();
    return false;
  }

  Phase reported_phase_ = Phase::none;
  std::uint64_t reported_completed_ = 0;
  std::uint32_t ended_ = 0;  // phases whose end was told
};

void execute_task(napi_env /*env*/, void* data) {
  auto* record = static_cast<TaskRecord*>(data);
  record->outcome = record->job->run(record->control);
}

// The abort listener holds its task's number, not the task: the signal may
// keep it, and call it, long after the task settled.
napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return nullptr;
  if (Environment* environment = Environment::existing(env); environment != nullptr) {
    environment->cancel(reinterpret_cast<TaskNumber>(data));
  }
  return nullptr;
}

AddonError routine_failure(napi_status status, std::string_view what) noexcept {
  AddonError error = napi_failure(status, what);
  try {
    error.error.reason.append(kRoutine);
  } catch (const std::bad_alloc&) {
  }
  return error;
}

std::optional<AddonError> reject(napi_env env, napi_deferred deferred, napi_value rejection) noexcept {
  if (napi_status rejected = napi_reject_deferred(env, deferred, rejection); rejected != napi_ok) {
    return AddonError(napi_failure(rejected, "Reject promise failed"));
  }
  return std::nullopt;
}

// The host cancelled the work before it ran.
std::optional<AddonError> reject_cancelled_work(napi_env env, napi_deferred deferred) noexcept {
  napi_value error = error_to_value(env, AddonError(status::kCancelled, CallError{"AbortError"}));
  napi_value name = nullptr;
  const napi_status name_status = napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  if (error == nullptr) return AddonError(napi_failure(napi_generic_failure, ""));
  if (name_status != napi_ok) return AddonError(napi_failure(name_status, ""));
  napi_set_named_property(env, error, "name", name);
  add_reason(env, error, IoErrorKind::cancelled);
  if (napi_status rejected = napi_reject_deferred(env, deferred, error); rejected != napi_ok) {
    return AddonError(napi_failure(rejected, "Reject AbortError failed"));
  }
  return std::nullopt;
}

// Settles the promise; returns the failure to throw once all is released.
std::optional<AddonError> settle(napi_env env, napi_status status, TaskRecord& record) noexcept {
  const napi_deferred deferred = record.deferred;
  if (status == napi_cancelled) return reject_cancelled_work(env, deferred);
  if (status != napi_ok) return reject(env, deferred, error_to_value(env, napi_failure(status, "")));
  if (record.outcome && *record.outcome) record.report(env, true);
  if (record.thrown.holds()) return reject(env, deferred, record.thrown.take());
  if (!record.outcome || !*record.outcome) {
    CallError failure = record.outcome ? std::move(record.outcome->error()) : generic_failure(out_of_memory_error());
    if (failure.cancelled()) return reject(env, deferred, abort_error(env, reason_of(env, record.signal.get())));
    return reject(env, deferred, error_to_value(env, std::move(failure)));
  }
  // An abort before the promise settles wins over a result that left
  // nothing behind: the caller no longer wants it, and dropping it undoes
  // all the work did.
  if (record.control.cancelled() && !record.job->publishes()) {
    return reject(env, deferred, abort_error(env, reason_of(env, record.signal.get())));
  }
  auto value = record.job->result(env);
  if (!value) return reject(env, deferred, error_to_value(env, std::move(value.error())));
  if (napi_status resolved = napi_resolve_deferred(env, deferred, *value); resolved != napi_ok) {
    return AddonError(napi_failure(resolved, "Resolve promise failed"));
  }
  return std::nullopt;
}

// Lets go of the signal, best effort: a signal that fires later must not
// reach a freed record.
void detach_signal(napi_env env, TaskRecord& record) noexcept {
  if (record.signal.holds() && record.abort_listener.holds()) {
    (void)call_listener_method(env, record.signal.get(), "removeEventListener", record.abort_listener.get());
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
  }
  record.abort_listener.reset();
  record.signal.reset();
}

void complete_task(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskRecord> record(static_cast<TaskRecord*>(data));
  record->environment->remove(*record);
  std::optional<AddonError> failure = settle(env, status, *record);
  detach_signal(env, *record);
  const napi_status deleted = napi_delete_async_work(env, record->work);
  record.reset();
  if (!failure && deleted != napi_ok) failure = AddonError(napi_failure(deleted, "Delete async work failed"));
  if (failure) throw_call_error(env, std::move(*failure));
}

// Releases a deferred whose promise will never be handed out; resolving it
// cannot raise an unhandled rejection.
void abandon(napi_env env, napi_deferred deferred, napi_value undefined) noexcept {
  napi_resolve_deferred(env, deferred, undefined);
}

// Holds the callback, and listens to the signal.
AddonStatus attach(napi_env env, TaskRecord& record, TaskNumber number, const TaskValues& values) noexcept {
  if (values.hooks.on_progress != nullptr) BD_RETURN_IF_ERROR(record.on_progress.hold(env, values.hooks.on_progress));
  if (values.hooks.signal == nullptr) return {};
  napi_value listener = nullptr;
  if (const napi_status status =
          napi_create_function(env, "abort", NAPI_AUTO_LENGTH, on_abort, reinterpret_cast<void*>(number), &listener);
      status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to create the abort listener"));
  }
  BD_RETURN_IF_ERROR(record.signal.hold(env, values.hooks.signal));
  BD_RETURN_IF_ERROR(record.abort_listener.hold(env, listener));
  return call_listener_method(env, values.hooks.signal, "addEventListener", listener);
}

// The exception pending when it is made (one a start failed with), set
// aside while the start is undone, which calls JavaScript, and thrown again
// at its end: it is what the caller gets.
class ExceptionAside {
 public:
  explicit ExceptionAside(napi_env env) noexcept : env_(env) {
    bool pending = false;
    held_ = napi_is_exception_pending(env, &pending) == napi_ok && pending &&
            napi_get_and_clear_last_exception(env, &exception_) == napi_ok;
  }
  ExceptionAside(const ExceptionAside&) = delete;
  ExceptionAside& operator=(const ExceptionAside&) = delete;
  ~ExceptionAside() {
    if (!held_) return;
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env_, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env_, &ignored);
    napi_throw(env_, exception_);
  }

 private:
  napi_env env_;
  napi_value exception_ = nullptr;
  bool held_ = false;
};

// Undoes a start that fails part way, each step taken so far in reverse,
// and releases the deferred; kept once the work is queued or the promise
// is settled.
class StartGuard {
 public:
  StartGuard(napi_env env, napi_deferred deferred, napi_value undefined) noexcept
      : env_(env), deferred_(deferred), undefined_(undefined) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    if (kept_) return;
    const ExceptionAside aside(env_);
    if (record && added_) record->environment->remove(*record);
    if (record && record->work != nullptr) napi_delete_async_work(env_, record->work);
    if (record) detach_signal(env_, *record);
    abandon(env_, deferred_, undefined_);
  }

  void added() noexcept { added_ = true; }
  void keep() noexcept { kept_ = true; }

  std::unique_ptr<TaskRecord> record;

 private:
  napi_env env_;
  napi_deferred deferred_;
  napi_value undefined_;
  bool added_ = false;
  bool kept_ = false;
};

AddonResult<napi_value> run_task(napi_env env, std::unique_ptr<TaskJob> job, const TaskValues& values) noexcept {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Get undefined failed in "));
  BD_TRY(environment, Environment::of(env));
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Create promise failed in "));
  StartGuard guard(env, deferred, undefined);
  if (values.hooks.signal != nullptr) {
    BD_TRY(aborted, is_aborted(env, values.hooks.signal));
    if (*aborted) {
      guard.keep();
      napi_reject_deferred(env, deferred, abort_error(env, reason_of(env, values.hooks.signal)));
      return promise;
    }
  }
  guard.record.reset(new (std::nothrow) TaskRecord());
  if (!guard.record) return std::unexpected(generic_failure(out_of_memory_error()));
  TaskRecord& record = *guard.record;
  record.job = std::move(job);
  record.deferred = deferred;
  record.environment = *environment;
  status = napi_create_async_work(env, promise, undefined, execute_task, complete_task, &record, &record.work);
  if (status != napi_ok) {
    record.work = nullptr;
    return std::unexpected(routine_failure(status, "Create async work failed in "));
  }
  BD_TRY(number, (*environment)->add(record));
  guard.added();
  BD_RETURN_IF_ERROR(attach(env, record, *number, values));
  status = napi_queue_async_work(env, record.work);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Queue async work failed in "));
  guard.keep();
  (void)guard.record.release();  // completion owns it from here on
  return promise;
}

}  // namespace

napi_value start_task(napi_env env, std::unique_ptr<TaskJob> job, const TaskValues& values) noexcept {
  auto promise = run_task(env, std::move(job), values);
  if (!promise) {
    throw_call_error(env, std::move(promise.error()));
    return nullptr;
  }
  return *promise;
}

}  // namespace bindelta
