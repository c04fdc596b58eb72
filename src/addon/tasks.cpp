/*
 * Runs the diff, patch, verify and info operations on a worker thread and settles a promise with
 * the outcome. A call's arguments become a task inside a heap record, which also holds the
 * promise's deferred, the references and the abort listener; the record is registered with the
 * environment and queued. The worker stores the outcome, then completion on the JavaScript thread
 * unregisters the record, settles the promise, detaches the signal and frees the record. While the
 * work runs, the two threads share the record's control, which carries progress one way and
 * cancellation the other. Bad arguments and failed starts throw; later failures reject.
 */
#include "addon/tasks.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "addon/byte_views.h"
#include "addon/calls.h"
#include "addon/environment.h"
#include "addon/options.h"
#include "addon/results.h"
#include "addon/values.h"
#include "control/task_control.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"
#include "operations/queries.h"
#include "operations/verify_operation.h"

namespace bindelta {
namespace {

// Ends the four failure messages of starting a task.
constexpr std::string_view kRoutine = "run_task";

// A kind decides both how the arguments are read and which operation runs, so a new one needs a
// branch in read_task and a case in run_operation.
enum class TaskKind { diff, patch, verify, info, diff_buffer, patch_buffer };

// What the worker needs: the paths copied on the JavaScript thread, the
// data of the buffer forms viewed in place (the task holds a reference to
// each input until it settles).
struct Task {
  TaskKind kind = TaskKind::diff;
  std::string old_path;
  std::string new_path;
  std::string patch_path;
  DiffSettings settings;
  ByteInputs data;  // old and new data, or old and patch data
  // Limit for the result of the buffer forms, set from the environment's largest buffer length;
  // the file forms leave it at 0 and do not pass it on.
  std::uint64_t max_size = 0;
};

// What a finished task resolves with: undefined, a verdict, a patch's
// details or the bytes of a Buffer.
using TaskResult = std::variant<std::monostate, bool, PatchDetails, ByteBuffer>;

// Fits the operations' different result types into the one variant that the record can store. An
// operation without a value has nothing to move out, hence the compile-time branch; it gives the
// empty alternative, which later becomes undefined.
template <class Value>
CallResult<TaskResult> as_result(CallResult<Value> outcome) noexcept {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<Value>) {
    return TaskResult{};
  } else {
    return TaskResult{std::move(*outcome)};
  }
}

// Runs on the worker thread, so nothing here may call Node-API. The info query is not given the
// control, so a cancel request does not reach it and it reports no progress.
CallResult<TaskResult> run_operation(const Task& task, TaskControl* control) noexcept {
  switch (task.kind) {
    case TaskKind::diff:
      return as_result(diff_files(task.old_path, task.new_path, task.patch_path, task.settings, control));
    case TaskKind::patch: return as_result(patch_files(task.old_path, task.new_path, task.patch_path, control));
    case TaskKind::verify: return as_result(verify_patch(task.old_path, task.new_path, task.patch_path, control));
    case TaskKind::info: return as_result(read_patch_info(task.patch_path));
    case TaskKind::diff_buffer:
      return as_result(diff_bytes(task.data.old_data, task.data.other, task.settings, task.max_size, control));
    case TaskKind::patch_buffer:
      return as_result(patch_bytes(task.data.old_data, task.data.other, task.max_size, control));
  }
  return TaskResult{};
}

// Takes the result by mutable reference because the bytes of a buffer result are moved out, so it
// should be called once for a result.
AddonResult<napi_value> result_value(napi_env env, TaskResult& result) noexcept {
  if (const bool* verdict = std::get_if<bool>(&result)) return make_boolean(env, *verdict);
  if (const PatchDetails* details = std::get_if<PatchDetails>(&result)) return make_patch_details(env, *details);
  if (ByteBuffer* bytes = std::get_if<ByteBuffer>(&result)) return make_buffer(env, std::move(*bytes));
  return make_undefined(env);
}

// Indexed by the number of the phase, so the order must match the enum. Slot 0 stays empty because
// the loops over the phases start at 1.
constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "", "reading", "sorting", "searching", "compressing", "applying", "verifying"};

// A JavaScript value kept alive by a reference of count 1 while held.
class HeldValue {
 public:
  HeldValue() = default;
  // Two holders of one reference would both delete it, so copying is ruled out.
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  // Deletes the reference through Node-API, so a holder must be destroyed on the JavaScript
  // thread.
  ~HeldValue() { reset(); }

  // Lets go of an earlier value first, so a holder can be used again. After a failure the holder
  // is empty, which keeps reset from deleting a reference that was not created.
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
  // Gives null both when nothing is held and when the reference cannot be read, so callers must
  // allow for null even after holds() was true.
  [[nodiscard]] napi_value get() const noexcept {
    napi_value value = nullptr;
    if (reference_ != nullptr && napi_get_reference_value(env_, reference_, &value) != napi_ok) return nullptr;
    return value;
  }
  // May be called again without effect: detach_signal resets its holders and the destructor then
  // finds them empty.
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
  bool flag = false;
  if (const napi_status status = napi_get_value_bool(env, *aborted, &flag); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  return flag;
}

// The signal's reason, null when it cannot be read.
napi_value reason_of(napi_env env, napi_value signal) noexcept {
  // A null signal arrives here when the task was given none or its reference could not be read.
  if (signal == nullptr) return nullptr;
  auto reason = property(env, signal, "reason");
  return reason ? *reason : nullptr;
}

// One task from its start to its settling. The worker reaches only `task`,
// `control` and `outcome`; the rest belongs to the JavaScript thread.
// Completion frees it, after the worker is done with it.
class TaskRecord final : public RunningTask {
 public:
  Task task;
  TaskControl control;
  // Written by the worker and read in completion, which Node runs only after the worker function
  // has returned, so it needs no lock. It stays empty when the work was cancelled before it ran.
  std::optional<CallResult<TaskResult>> outcome;

  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  // Not owned. The record must be removed from this registry before it is freed.
  Environment* environment = nullptr;
  std::array<HeldValue, 2> inputs;
  HeldValue signal;
  HeldValue abort_listener;
  HeldValue on_progress;
  // What the progress callback threw, which the task rejects with.
  CaughtException thrown;

  // Reports while the operation may still be running, so the latest phase is not taken as ended.
  void report_progress(napi_env env) noexcept override { report(env, false); }
  // Only passes on the request; the promise is still settled by completion, as for any other
  // ending.
  void cancel() noexcept override { control.cancel(); }

  // Tells the callback of the phases that ended since the last report and
  // of the phase in work; `finished`: the operation succeeded, so every
  // phase it began has ended.
  void report(napi_env env, bool finished) noexcept {
    // Once the callback has thrown it is not called again, and the first exception is the one
    // kept.
    if (!on_progress.holds() || thrown.holds()) return;
    // Searched from the last phase down, so phases that an operation skips do not matter: if 1 and
    // 5 have begun, the current phase is 5.
    Phase current = Phase::none;
    for (std::size_t p = kPhaseCount - 1; p > 0 && current == Phase::none; --p) {
      if (control.has_begun(static_cast<Phase>(p))) current = static_cast<Phase>(p);
    }
    // Read after the phases: a count of the phase in work, or of a later one.
    const std::uint64_t completed_now = control.progress().completed;
    // Suppose reading and sorting have ended since the last report and searching stands at 40 of
    // 100. The first two are told with completed equal to total, then searching with 40. If the
    // next report finds 70, the ended bits skip the first two and only searching is told again.
    for (std::size_t p = 1; p < kPhaseCount; ++p) {
      const auto phase = static_cast<Phase>(p);
      // A phase that began after `current` was read is told next time,
      // after the end of the one before it.
      if (phase > current) break;
      // One bit for each phase number, so the 32-bit mask has room for numbers up to 31.
      const std::uint32_t bit = 1U << p;
      if (!control.has_begun(phase) || (ended_ & bit) != 0) continue;
      const std::uint64_t total = control.total_of(phase);
      // An earlier phase must be over once a later one has begun. Its own total is then used,
      // since the shared count no longer belongs to it.
      const bool over = finished || phase < current;
      // The count may already come from a later phase, so it is capped: 500 read against a total
      // of 100 is told as 100.
      const std::uint64_t completed = over ? total : std::min(completed_now, total);
      // Within one phase only a grown count is told. A phase not reported before passes this test
      // even with a count of 0, so its beginning is told.
      if (!over && phase == reported_phase_ && completed <= reported_completed_) continue;
      if (!tell(env, phase, completed, total)) return;
      reported_phase_ = phase;
      reported_completed_ = completed;
      // Reaching the total marks the phase as ended, so the same end is not told again when the
      // next phase begins.
      if (completed == total) ended_ |= bit;
    }
  }

 private:
  // False when the callback threw; the task is then cancelled.
  bool tell(napi_env env, Phase phase, std::uint64_t completed, std::uint64_t total) noexcept {
    auto object = make_object(env);
    auto name = make_string(env, kPhaseNames[static_cast<std::size_t>(phase)]);
    auto done = make_number(env, static_cast<double>(completed));
    auto all = make_number(env, static_cast<double>(total));
    napi_value callback = on_progress.get();
    napi_value undefined = nullptr;
    // A report that cannot be built is dropped and still counts as told: progress is a courtesy,
    // and losing one event must not fail the task.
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
    // The exception has to be cleared, because while one is pending most Node-API calls that can
    // run JavaScript fail, among them those needed later to settle the promise.
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return true;
    thrown = CaughtException(env, exception);
    // Nobody wants the result any more, so the worker is asked to stop. The promise is rejected
    // later, in completion, with the kept exception.
    control.cancel();
    return false;
  }

  Phase reported_phase_ = Phase::none;
  std::uint64_t reported_completed_ = 0;
  std::uint32_t ended_ = 0;  // phases whose end was told
};

// Runs on the worker thread, where the environment must not be used; that is why its parameter has
// no name.
void execute_task(napi_env /*env*/, void* data) {
  auto* record = static_cast<TaskRecord*>(data);
  record->outcome = run_operation(record->task, &record->control);
}

// Runs on the JavaScript thread, possibly while the worker is busy, and gets the record as the
// listener's data pointer. It only requests the cancel; rejecting here would settle the promise
// while the record is still in use.
napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    static_cast<TaskRecord*>(data)->control.cancel();
  }
  return nullptr;
}

// The texts passed in end with "in " so that the routine's name can follow: "Create promise failed
// in run_task".
CallError routine_failure(napi_status status, std::string_view what) noexcept {
  CallError error = napi_failure(status, what);
  try {
    error.reason.append(kRoutine);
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
  napi_value error = error_to_value(env, CallError{status::kCancelled, "AbortError"});
  napi_value name = nullptr;
  const napi_status name_status = napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  if (error == nullptr) return AddonError(napi_failure(napi_generic_failure, ""));
  if (name_status != napi_ok) return AddonError(napi_failure(name_status, ""));
  // The name lets callers recognise the rejection by error.name, as with other aborts. The result
  // is ignored, since an error without the name still settles the promise.
  napi_set_named_property(env, error, "name", name);
  if (napi_status rejected = napi_reject_deferred(env, deferred, error); rejected != napi_ok) {
    return AddonError(napi_failure(rejected, "Reject AbortError failed"));
  }
  return std::nullopt;
}

// Settles the promise; returns the failure to throw once all is released.
std::optional<AddonError> settle(napi_env env, napi_status status, TaskRecord& record) noexcept {
  // Each path below tries to settle the deferred once and then returns, because Node-API frees a
  // deferred when it is resolved or rejected.
  const napi_deferred deferred = record.deferred;
  if (status == napi_cancelled) return reject_cancelled_work(env, deferred);
  if (status != napi_ok) return reject(env, deferred, error_to_value(env, napi_failure(status, "")));
  // The last report goes out before the promise resolves, so the callback hears of the ended
  // phases first. It can throw as well, so the exception is looked at only after this.
  if (record.outcome && *record.outcome) record.report(env, true);
  // Tested before the outcome, because a throwing callback also cancels the operation and the
  // resulting cancel failure would hide the real cause. A task that succeeded is rejected too if
  // its last report throws.
  if (record.thrown.holds()) return reject(env, deferred, record.thrown.take());
  if (!record.outcome || !*record.outcome) {
    CallError failure = record.outcome ? std::move(record.outcome->error()) : generic_failure(texts::kOutOfMemory);
    // A cancel can also come from the environment, without any signal; the reason passed on is
    // then null.
    if (failure.cancelled) return reject(env, deferred, abort_error(env, reason_of(env, record.signal.get())));
    return reject(env, deferred, error_to_value(env, std::move(failure)));
  }
  auto value = result_value(env, **record.outcome);
  if (!value) return reject(env, deferred, error_to_value(env, std::move(value.error())));
  if (napi_status resolved = napi_resolve_deferred(env, deferred, *value); resolved != napi_ok) {
    return AddonError(napi_failure(resolved, "Resolve promise failed"));
  }
  return std::nullopt;
}

// Lets go of the signal, best effort: a signal that fires later must not
// reach a freed record.
void detach_signal(napi_env env, TaskRecord& record) noexcept {
  // Removing needs both values. With only one of them held, the start failed before the listener
  // was added.
  if (record.signal.holds() && record.abort_listener.holds()) {
    (void)call_listener_method(env, record.signal.get(), "removeEventListener", record.abort_listener.get());
    // The removal runs JavaScript and may throw; the exception is dropped so that it does not stay
    // pending and disturb the calls that follow.
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
  }
  record.abort_listener.reset();
  record.signal.reset();
}

// The order matters. The record leaves the environment first, so nothing there can reach it while
// settling runs the callback a last time. The listener goes before the record it points to, and
// the work is deleted while the record still has its handle. Throwing comes last, when everything
// is released, because a pending exception would get in the way of the other calls.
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

// What the JavaScript side hands a task besides its arguments.
struct TaskValues {
  TaskHooks hooks;
  std::array<napi_value, 2> inputs{};  // the buffer forms' data, else null
};

// Holds the inputs and the callback, and listens to the signal.
AddonStatus attach(napi_env env, TaskRecord& record, const TaskValues& values) noexcept {
  // A failure part way leaves what was held so far in the record; the caller detaches the signal
  // and drops the record, which releases the rest.
  for (std::size_t i = 0; i < values.inputs.size(); ++i) {
    if (values.inputs[i] != nullptr) BD_RETURN_IF_ERROR(record.inputs[i].hold(env, values.inputs[i]));
  }
  if (values.hooks.on_progress != nullptr) BD_RETURN_IF_ERROR(record.on_progress.hold(env, values.hooks.on_progress));
  if (values.hooks.signal == nullptr) return {};
  napi_value listener = nullptr;
  if (const napi_status status = napi_create_function(env, "abort", NAPI_AUTO_LENGTH, on_abort, &record, &listener);
      status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to create the abort listener"));
  }
  // Both references are taken before the listener is added, so from the moment the signal can call
  // it, detach_signal is able to remove it. Removal needs the very same function object, which is
  // why the listener is held too.
  BD_RETURN_IF_ERROR(record.signal.hold(env, values.hooks.signal));
  BD_RETURN_IF_ERROR(record.abort_listener.hold(env, listener));
  return call_listener_method(env, values.hooks.signal, "addEventListener", listener);
}

// Once the promise exists, each way out either returns it or abandons its deferred. The failure
// branches undo the steps done so far, so a new step needs its undoing in the branches after it.
AddonResult<napi_value> run_task(napi_env env, Task task, const TaskValues& values) noexcept {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Get undefined failed in "));
  BD_TRY(environment, Environment::of(env));
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) return std::unexpected(routine_failure(status, "Create promise failed in "));
  // A signal that has already aborted does not fire again, so a listener would wait in vain. This
  // case returns a rejected promise without queueing any work.
  if (values.hooks.signal != nullptr) {
    auto aborted = is_aborted(env, values.hooks.signal);
    // Done before the macro below, which leaves the function on a failure.
    if (!aborted) abandon(env, deferred, undefined);
    BD_RETURN_IF_ERROR(aborted);
    if (*aborted) {
      napi_reject_deferred(env, deferred, abort_error(env, reason_of(env, values.hooks.signal)));
      return promise;
    }
  }
  // The function is noexcept, so the allocation must report failure by null instead of throwing.
  std::unique_ptr<TaskRecord> record(new (std::nothrow) TaskRecord());
  if (!record) {
    abandon(env, deferred, undefined);
    return std::unexpected(generic_failure(texts::kOutOfMemory));
  }
  record->task = std::move(task);
  record->deferred = deferred;
  record->environment = *environment;
  if (auto attached = attach(env, *record, values); !attached) {
    detach_signal(env, *record);
    abandon(env, deferred, undefined);
    return std::unexpected(std::move(attached.error()));
  }
  // The raw pointer serves both callbacks as their data, so the record must keep its address until
  // completion.
  status = napi_create_async_work(env, promise, undefined, execute_task, complete_task, record.get(), &record->work);
  if (status != napi_ok) {
    detach_signal(env, *record);
    abandon(env, deferred, undefined);
    return std::unexpected(routine_failure(status, "Create async work failed in "));
  }
  // Registered before it is queued, so there is no moment when the worker runs a task the
  // environment does not know.
  if (auto added = (*environment)->add(*record); !added) {
    napi_delete_async_work(env, record->work);
    detach_signal(env, *record);
    abandon(env, deferred, undefined);
    return std::unexpected(std::move(added.error()));
  }
  // Completion runs on this same thread from the event loop, so it cannot free the record before
  // this call has given up its ownership below.
  status = napi_queue_async_work(env, record->work);
  if (status != napi_ok) {
    (*environment)->remove(*record);
    napi_delete_async_work(env, record->work);
    detach_signal(env, *record);
    abandon(env, deferred, undefined);
    return std::unexpected(routine_failure(status, "Queue async work failed in "));
  }
  (void)record.release();  // completion owns it from here on
  return promise;
}

// The task can outlive the call, while the values are bare handles that have to be turned into
// references before it returns.
struct StartedTask {
  Task task;
  TaskValues values;
};

// Reads the call's arguments into a task: the three paths and the options
// for the file operations, the patch path alone for the info query, the two
// inputs and the options for the buffer forms.
AddonResult<StartedTask> read_task(napi_env env, napi_callback_info info, TaskKind kind) noexcept {
  StartedTask started;
  Task& task = started.task;
  task.kind = kind;
  if (kind == TaskKind::info) {
    BD_TRY(args, read_args<1>(env, info));
    BD_TRY(paths, strings_from<1>(env, *args));
    task.patch_path = std::move((*paths)[0]);
    return started;
  }
  if (kind == TaskKind::diff_buffer || kind == TaskKind::patch_buffer) {
    BD_TRY(args, read_args<3>(env, info));
    const bool is_diff = kind == TaskKind::diff_buffer;
    BD_TRY(data, read_byte_inputs(env, (*args)[0], (*args)[1], is_diff ? "new data" : "patch data"));
    task.data = *data;
    // The same two values whose bytes are viewed above; they are passed on so that attach can hold
    // them while the worker reads.
    started.values.inputs = {(*args)[0], (*args)[1]};
    if (is_diff) {
      BD_TRY(options, read_diff_task_options(env, (*args)[2]));
      task.settings = options->settings;
      started.values.hooks = options->hooks;
    } else {
      BD_TRY(hooks, read_task_hooks(env, (*args)[2]));
      started.values.hooks = *hooks;
    }
    task.max_size = max_buffer_length(env);
    return started;
  }
  BD_TRY(args, read_args<4>(env, info));
  BD_TRY(paths, strings_from<3>(env, *args));
  // Only diff has settings to tune. Patch and verify read just the hooks, so passing them `level`
  // fails as an unknown option.
  if (kind == TaskKind::diff) {
    BD_TRY(options, read_diff_task_options(env, (*args)[3]));
    task.settings = options->settings;
    started.values.hooks = options->hooks;
  } else {
    BD_TRY(hooks, read_task_hooks(env, (*args)[3]));
    started.values.hooks = *hooks;
  }
  auto& [old_path, new_path, patch_path] = *paths;
  task.old_path = std::move(old_path);
  task.new_path = std::move(new_path);
  task.patch_path = std::move(patch_path);
  return started;
}

// The common path of the exported functions. Returning null with an exception pending is how a
// native function throws in JavaScript, so a failed start gives the caller an exception and no
// promise.
napi_value start_task(napi_env env, napi_callback_info info, TaskKind kind) noexcept {
  auto started = read_task(env, info, kind);
  if (!started) {
    throw_call_error(env, std::move(started.error()));
    return nullptr;
  }
  auto promise = run_task(env, std::move(started->task), started->values);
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

napi_value diff_buffer_async(napi_env env, napi_callback_info info) {
  return start_task(env, info, TaskKind::diff_buffer);
}

// The second argument is patch data here, where the diff form takes new data, and the options may
// hold only the signal and the callback.
napi_value patch_buffer_async(napi_env env, napi_callback_info info) {
  return start_task(env, info, TaskKind::patch_buffer);
}

}  // namespace bindelta
