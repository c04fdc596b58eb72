#include "addon/tasks.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "addon/calls.h"
#include "addon/options.h"
#include "addon/results.h"
#include "addon/values.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"
#include "operations/queries.h"
#include "operations/verify_operation.h"

namespace bindelta {
namespace {

// Ends the four failure messages of starting a task.
constexpr std::string_view kRoutine = "run_task";

enum class TaskKind { diff, patch, verify, info };

struct Task {
  TaskKind kind;
  std::string old_path;
  std::string new_path;
  std::string patch_path;
  DiffSettings settings;
};

// What a finished task resolves with: undefined, a verdict or a patch's
// details.
using TaskResult = std::variant<std::monostate, bool, PatchDetails>;

// Everything the worker needs, copied on the JavaScript thread. The worker
// reaches it only through the async work's data pointer; completion frees it.
struct TaskWork {
  Task task;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  std::optional<CallResult<TaskResult>> outcome;
};

template <class Value>
CallResult<TaskResult> as_result(CallResult<Value> outcome) noexcept {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<Value>) {
    return TaskResult{};
  } else {
    return TaskResult{std::move(*outcome)};
  }
}

CallResult<TaskResult> run_operation(const Task& task) noexcept {
  switch (task.kind) {
    case TaskKind::diff: return as_result(diff_files(task.old_path, task.new_path, task.patch_path, task.settings));
    case TaskKind::patch: return as_result(patch_files(task.old_path, task.new_path, task.patch_path));
    case TaskKind::verify: return as_result(verify_patch(task.old_path, task.new_path, task.patch_path));
    case TaskKind::info: return as_result(read_patch_info(task.patch_path));
  }
  return TaskResult{};
}

AddonResult<napi_value> result_value(napi_env env, const TaskResult& result) noexcept {
  if (const bool* verdict = std::get_if<bool>(&result)) return make_boolean(env, *verdict);
  if (const PatchDetails* details = std::get_if<PatchDetails>(&result)) return make_patch_details(env, *details);
  return make_undefined(env);
}

void execute_task(napi_env /*env*/, void* data) {
  auto* record = static_cast<TaskWork*>(data);
  record->outcome = run_operation(record->task);
}

CallError routine_failure(napi_status status, std::string_view what) noexcept {
  CallError error = napi_failure(status, what);
  try {
    error.reason.append(kRoutine);
  } catch (const std::bad_alloc&) {
  }
  return error;
}

// Settles the promise; returns the failure to throw once all is released.
std::optional<AddonError> settle(napi_env env, napi_status status, TaskWork& record) noexcept {
  const napi_deferred deferred = record.deferred;
  if (status == napi_cancelled) {
    napi_value error = error_to_value(env, CallError{status::kCancelled, "AbortError"});
    napi_value name = nullptr;
    const napi_status name_status = napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
    if (error == nullptr) return AddonError(napi_failure(napi_generic_failure, ""));
    if (name_status != napi_ok) return AddonError(napi_failure(name_status, ""));
    napi_set_named_property(env, error, "name", name);
    if (napi_status rejected = napi_reject_deferred(env, deferred, error); rejected != napi_ok) {
      return AddonError(napi_failure(rejected, "Reject AbortError failed"));
    }
    return std::nullopt;
  }
  napi_value rejection = nullptr;
  if (status != napi_ok) {
    rejection = error_to_value(env, napi_failure(status, ""));
  } else if (record.outcome && *record.outcome) {
    auto value = result_value(env, **record.outcome);
    if (value) {
      if (napi_status resolved = napi_resolve_deferred(env, deferred, *value); resolved != napi_ok) {
        return AddonError(napi_failure(resolved, "Resolve promise failed"));
      }
      return std::nullopt;
    }
    rejection = error_to_value(env, std::move(value.error()));
  } else {
    CallError failure = record.outcome ? std::move(record.outcome->error()) : generic_failure(texts::kOutOfMemory);
    rejection = error_to_value(env, std::move(failure));
  }
  if (napi_status rejected = napi_reject_deferred(env, deferred, rejection); rejected != napi_ok) {
    return AddonError(napi_failure(rejected, "Reject promise failed"));
  }
  return std::nullopt;
}

void complete_task(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskWork> record(static_cast<TaskWork*>(data));
  std::optional<AddonError> failure = settle(env, status, *record);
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

AddonResult<napi_value> run_task(napi_env env, Task task) noexcept {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Get undefined failed in "));
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Create promise failed in "));
  std::unique_ptr<TaskWork> record;
  try {
    record = std::make_unique<TaskWork>();
  } catch (const std::bad_alloc&) {
    abandon(env, deferred, undefined);
    return std::unexpected(generic_failure(texts::kOutOfMemory));
  }
  record->task = std::move(task);
  record->deferred = deferred;
  status = napi_create_async_work(env, promise, undefined, execute_task, complete_task, record.get(), &record->work);
  if (status != napi_ok) {
    abandon(env, deferred, undefined);
    return std::unexpected(routine_failure(status, "Create async work failed in "));
  }
  status = napi_queue_async_work(env, record->work);
  if (status != napi_ok) {
    napi_delete_async_work(env, record->work);
    abandon(env, deferred, undefined);
    return std::unexpected(routine_failure(status, "Queue async work failed in "));
  }
  (void)record.release();  // completion owns it from here on
  return promise;
}

// Reads the call's arguments into a task: the three paths and the options
// for the file operations, the patch path alone for the info query.
AddonResult<Task> read_task(napi_env env, napi_callback_info info, TaskKind kind) noexcept {
  Task task{kind, {}, {}, {}, {}};
  if (kind == TaskKind::info) {
    BD_TRY(args, read_args<1>(env, info));
    BD_TRY(paths, strings_from<1>(env, *args));
    task.patch_path = std::move((*paths)[0]);
    return task;
  }
  BD_TRY(args, read_args<4>(env, info));
  BD_TRY(paths, strings_from<3>(env, *args));
  if (kind == TaskKind::diff) {
    BD_TRY(settings, read_diff_options(env, (*args)[3]));
    task.settings = *settings;
  } else {
    BD_RETURN_IF_ERROR(read_no_options(env, (*args)[3]));
  }
  auto& [old_path, new_path, patch_path] = *paths;
  task.old_path = std::move(old_path);
  task.new_path = std::move(new_path);
  task.patch_path = std::move(patch_path);
  return task;
}

napi_value start_task(napi_env env, napi_callback_info info, TaskKind kind) noexcept {
  auto task = read_task(env, info, kind);
  if (!task) {
    throw_call_error(env, std::move(task.error()));
    return nullptr;
  }
  auto promise = run_task(env, std::move(*task));
  if (!promise) {
    throw_call_error(env, std::move(promise.error()));
    return nullptr;
  }
  return *promise;
}

}  // namespace

napi_value diff_async(napi_env env, napi_callback_info info) { return start_task(env, info, TaskKind::diff); }

napi_value patch_async(napi_env env, napi_callback_info info) { return start_task(env, info, TaskKind::patch); }

napi_value verify_patch_async(napi_env env, napi_callback_info info) { return start_task(env, info, TaskKind::verify); }

napi_value read_patch_info_async(napi_env env, napi_callback_info info) {
  return start_task(env, info, TaskKind::info);
}

}  // namespace bindelta
