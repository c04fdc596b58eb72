#include "addon/tasks.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "addon/environment.h"
#include "addon/options.h"
#include "addon/task_hooks.h"
#include "addon/values.h"
#include "control/task_control.h"

namespace bindelta {
namespace {

// Ends the four failure messages of starting a task.
constexpr std::string_view kRoutine = "run_task";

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
  TaskHookHolder hooks;

  void report_progress(napi_env env) noexcept override { hooks.report(env, control, false); }
  void cancel() noexcept override { control.cancel(); }
};

void execute_task(napi_env /*env*/, void* data) {
  auto* record = static_cast<TaskRecord*>(data);
  record->outcome = record->job->run(record->control);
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
  if (record.outcome && *record.outcome) record.hooks.report(env, record.control, true);
  if (record.hooks.threw()) return reject(env, deferred, record.hooks.take_thrown());
  if (!record.outcome || !*record.outcome) {
    CallError failure = record.outcome ? std::move(record.outcome->error()) : generic_failure(out_of_memory_error());
    if (failure.cancelled()) return reject(env, deferred, abort_error(env, record.hooks.abort_reason(env)));
    return reject(env, deferred, error_to_value(env, std::move(failure)));
  }
  // An abort before the promise settles wins over a result that left
  // nothing behind: the caller no longer wants it, and dropping it undoes
  // all the work did.
  if (record.control.cancelled() && !record.job->publishes()) {
    return reject(env, deferred, abort_error(env, record.hooks.abort_reason(env)));
  }
  auto value = record.job->result(env);
  if (!value) return reject(env, deferred, error_to_value(env, std::move(value.error())));
  if (napi_status resolved = napi_resolve_deferred(env, deferred, *value); resolved != napi_ok) {
    return AddonError(napi_failure(resolved, "Resolve promise failed"));
  }
  return std::nullopt;
}

void complete_task(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskRecord> record(static_cast<TaskRecord*>(data));
  record->environment->remove(*record);
  std::optional<AddonError> failure = settle(env, status, *record);
  record->hooks.detach(env);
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
    if (record) record->hooks.detach(env_);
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
  BD_RETURN_IF_ERROR(record.hooks.attach(env, *number, values.hooks));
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
