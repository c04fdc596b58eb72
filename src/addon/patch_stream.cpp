#include "addon/patch_stream.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "addon/environment.h"
#include "addon/options.h"
#include "addon/task_hooks.h"
#include "addon/values.h"
#include "base/piece_queue.h"
#include "control/task_control.h"
#include "operations/patch_operation.h"
#include "patch_stream_js.h"

namespace bindelta {
namespace {

// What the worker tells the JavaScript thread.
enum class SessionEvent : std::uintptr_t { room = 1, done = 2 };

AddonError failed(napi_status status, std::string_view what) noexcept { return napi_failure(status, what); }

AddonResult<napi_value> call(napi_env env, napi_value function, std::span<const napi_value> args) noexcept {
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_call_function(env, undefined, function, args.size(), args.data(), &result);
  if (status != napi_ok) return std::unexpected(failed(status, "Failed to call the patch stream"));
  return result;
}

class PatchSession;

// JavaScript thread: the session of a native method's call.
PatchSession* session_of(napi_env env, napi_callback_info info, napi_value* argument) noexcept {
  std::size_t count = 1;
  void* data = nullptr;
  napi_value args[1] = {nullptr};
  if (napi_get_cb_info(env, info, &count, args, nullptr, &data) != napi_ok) return nullptr;
  if (argument != nullptr) *argument = args[0];
  return static_cast<PatchSession*>(data);
}

class PatchSession final : public RunningTask, public RoomListener {
 public:
  explicit PatchSession(std::array<std::string, 2> paths) noexcept : paths_(std::move(paths)) {}
  PatchSession(const PatchSession&) = delete;
  PatchSession& operator=(const PatchSession&) = delete;
  ~PatchSession() { join(); }

  // Everything up to the worker's start; on failure the caller frees the
  // session, unless the thread-safe function already owns it (`owned`).
  AddonResult<napi_value> start(napi_env env, const TaskHooks& hooks, bool& owned) noexcept;

  // RunningTask, JavaScript thread.
  // A callback that throws cancels the control, which a worker waiting for
  // bytes sees only when the queue wakes it.
  void report_progress(napi_env env) noexcept override {
    hooks_.report(env, control_, false);
    if (hooks_.threw()) stop();
  }
  // The signal, the stream's destroy or the environment's end; the event
  // loop lives on until the worker has ended and removed its file.
  void cancel() noexcept override {
    stop();
    ending_ = true;
    awaiting(env_, true);
  }
  // The process exits: its worker has removed its temporary file when this
  // returns (a named one outlives the process).
  void await_cancelled() noexcept override { join(); }
  // RoomListener, the worker.
  void on_room() noexcept override { post(SessionEvent::room); }

 private:
  static napi_value push_method(napi_env env, napi_callback_info info);
  static napi_value finish_method(napi_env env, napi_callback_info info);
  static napi_value cancel_method(napi_env env, napi_callback_info info);
  static void on_event(napi_env env, napi_value callback, void* context, void* data);
  static void on_finalize(napi_env env, void* data, void* hint);
  static void on_cleanup(void* data);

  AddonResult<napi_value> native_methods(napi_env env) noexcept;
  AddonStatus start_worker() noexcept;
  void run() noexcept;
  void post(SessionEvent event) noexcept {
    napi_call_threadsafe_function(events_, reinterpret_cast<void*>(event), napi_tsfn_nonblocking);
  }
  // JavaScript thread: the session waits for the worker (or not), which
  // keeps the event loop alive.
  void awaiting(napi_env env, bool awaits) noexcept {
    if (awaits == awaited_) return;
    awaited_ = awaits;
    if (awaits) {
      napi_ref_threadsafe_function(env, events_);
    } else {
      napi_unref_threadsafe_function(env, events_);
    }
  }
  void deliver_room(napi_env env) noexcept;
  void deliver_done(napi_env env) noexcept;
  napi_value failure_value(napi_env env) noexcept;
  void leave_environment() noexcept;
  // Any thread.
  void stop() noexcept {
    control_.cancel();
    queue_.close();
  }
  void join() noexcept {
    if (worker_.joinable()) worker_.join();
  }

  std::array<std::string, 2> paths_;
  TaskControl control_;
  PieceQueue queue_{this};
  std::optional<CallStatus> outcome_;         // written by the worker before it posts `done`
  std::optional<CallError> outcome_failure_;  // a push that failed, which the stream fails with
  std::thread worker_;

  napi_env env_ = nullptr;
  napi_threadsafe_function events_ = nullptr;
  Environment* environment_ = nullptr;
  bool in_environment_ = false;
  bool cleanup_hooked_ = false;
  bool awaited_ = true;  // a new thread-safe function is referenced
  bool ending_ = false;  // finished or cancelled: the loop waits for the end
  bool settled_ = false;
  TaskHookHolder hooks_;
  HeldValue on_room_;
  HeldValue on_done_;
};

napi_value PatchSession::push_method(napi_env env, napi_callback_info info) {
  napi_value chunk = nullptr;
  PatchSession* session = session_of(env, info, &chunk);
  if (session == nullptr || session->settled_) return nullptr;
  napi_typedarray_type type = napi_uint8_array;
  std::size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, chunk, &type, &length, &data, nullptr, nullptr) != napi_ok) {
    napi_throw_type_error(env, nullptr, "A patch stream takes bytes");
    return nullptr;
  }
  auto room = session->queue_.push({static_cast<const std::uint8_t*>(data), length});
  if (!room) {
    // The worker fails as cancelled; the stream with this failure.
    session->outcome_failure_ = generic_failure(std::move(room.error()));
    session->stop();
    room = false;
  }
  if (!*room) session->awaiting(env, true);
  auto value = make_boolean(env, *room);
  return value ? *value : nullptr;
}

napi_value PatchSession::finish_method(napi_env env, napi_callback_info info) {
  PatchSession* session = session_of(env, info, nullptr);
  if (session == nullptr || session->settled_) return nullptr;
  session->ending_ = true;
  session->awaiting(env, true);
  session->queue_.finish();
  return nullptr;
}

napi_value PatchSession::cancel_method(napi_env env, napi_callback_info info) {
  PatchSession* session = session_of(env, info, nullptr);
  if (session == nullptr || session->settled_) return nullptr;
  session->awaiting(env, true);
  session->cancel();
  return nullptr;
}

void PatchSession::run() noexcept {
  const auto& [old_path, new_path] = paths_;
  outcome_.emplace(patch_arriving(old_path, new_path, queue_, &control_));
  post(SessionEvent::done);
  napi_release_threadsafe_function(events_, napi_tsfn_release);
}

void PatchSession::on_event(napi_env env, napi_value /*callback*/, void* context, void* data) {
  auto* session = static_cast<PatchSession*>(context);
  if (env == nullptr) return;  // the environment is going away
  if (static_cast<SessionEvent>(reinterpret_cast<std::uintptr_t>(data)) == SessionEvent::room) {
    session->deliver_room(env);
  } else {
    session->deliver_done(env);
  }
}

void PatchSession::deliver_room(napi_env env) noexcept {
  if (settled_ || !on_room_.holds()) return;
  if (!ending_) awaiting(env, false);
  (void)call(env, on_room_.get(), {});
}

napi_value PatchSession::failure_value(napi_env env) noexcept {
  if (hooks_.threw()) return hooks_.take_thrown();
  CallError failure = outcome_failure_         ? std::move(*outcome_failure_)
                      : outcome_ && !*outcome_ ? std::move(outcome_->error())
                                               : generic_failure(out_of_memory_error());
  if (failure.cancelled()) return abort_error(env, hooks_.abort_reason(env));
  return error_to_value(env, AddonError(std::move(failure)));
}

void PatchSession::deliver_done(napi_env env) noexcept {
  settled_ = true;
  join();
  const bool succeeded = !outcome_failure_ && outcome_ && *outcome_;
  if (succeeded) hooks_.report(env, control_, true);
  napi_value failure = nullptr;
  if (!succeeded || hooks_.threw()) {
    failure = failure_value(env);
  } else if (napi_get_null(env, &failure) != napi_ok) {
    failure = nullptr;
  }
  leave_environment();
  hooks_.detach(env);
  if (on_done_.holds() && failure != nullptr) {
    const std::array<napi_value, 1> args = {failure};
    (void)call(env, on_done_.get(), args);
  }
  on_room_.reset();
  on_done_.reset();
}

void PatchSession::leave_environment() noexcept {
  if (in_environment_) environment_->remove(*this);
  in_environment_ = false;
  if (cleanup_hooked_) napi_remove_env_cleanup_hook(env_, on_cleanup, this);
  cleanup_hooked_ = false;
}

void PatchSession::on_finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<PatchSession> session(static_cast<PatchSession*>(data));
  session->join();
}

// The environment is going away before the worker ended: it stops at its
// next checkpoint (or at once, when it waits for bytes) and removes its
// temporary file.
void PatchSession::on_cleanup(void* data) {
  auto* session = static_cast<PatchSession*>(data);
  session->cleanup_hooked_ = false;
  session->stop();
  session->join();
  session->leave_environment();
}

AddonResult<napi_value> PatchSession::native_methods(napi_env env) noexcept {
  BD_TRY(methods, make_object(env));
  const std::array<std::pair<const char*, napi_callback>, 3> rows = {
      {{"push", push_method}, {"finish", finish_method}, {"cancel", cancel_method}}};
  for (const auto& [name, callback] : rows) {
    napi_value function = nullptr;
    if (const napi_status status = napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, this, &function);
        status != napi_ok) {
      return std::unexpected(failed(status, "Failed to make the patch stream"));
    }
    BD_RETURN_IF_ERROR(set_property(env, *methods, name, function));
  }
  return *methods;
}

AddonStatus PatchSession::start_worker() noexcept {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return std::unexpected(AddonError(generic_failure(other_error("Failed to start the patch stream's thread"))));
  }
  return {};
}

// The JavaScript half, compiled on first use in each environment.
AddonResult<napi_value> stream_factory(napi_env env, Environment& environment) noexcept {
  napi_value factory = nullptr;
  if (environment.patch_stream_factory != nullptr &&
      napi_get_reference_value(env, environment.patch_stream_factory, &factory) == napi_ok && factory != nullptr) {
    return factory;
  }
  napi_value source = nullptr;
  napi_value maker = nullptr;
  napi_value global = nullptr;
  napi_status status = napi_create_string_utf8(env, kPatchStreamSource.data(), kPatchStreamSource.size(), &source);
  if (status == napi_ok) status = napi_run_script(env, source, &maker);
  if (status == napi_ok) status = napi_get_global(env, &global);
  if (status != napi_ok) return std::unexpected(failed(status, "Failed to make the patch stream"));
  BD_TRY(process, named_property(env, global, "process"));
  const std::array<napi_value, 1> args = {*process};
  BD_TRY(made, call(env, maker, args));
  if (status = napi_create_reference(env, *made, 1, &environment.patch_stream_factory); status != napi_ok) {
    return std::unexpected(failed(status, "Failed to make the patch stream"));
  }
  return *made;
}

AddonResult<napi_value> PatchSession::start(napi_env env, const TaskHooks& hooks, bool& owned) noexcept {
  env_ = env;
  BD_TRY(environment, Environment::of(env));
  environment_ = *environment;
  BD_TRY(factory, stream_factory(env, **environment));
  BD_TRY(methods, native_methods(env));
  const std::array<napi_value, 1> args = {*methods};
  BD_TRY(wrapped, call(env, *factory, args));
  BD_TRY(writable, named_property(env, *wrapped, "stream"));
  BD_TRY(room, named_property(env, *wrapped, "onRoom"));
  BD_TRY(done, named_property(env, *wrapped, "onDone"));
  BD_RETURN_IF_ERROR(on_room_.hold(env, *room));
  BD_RETURN_IF_ERROR(on_done_.hold(env, *done));

  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "bindelta patch stream", NAPI_AUTO_LENGTH, &name);
  if (status == napi_ok) {
    status =
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, this, on_finalize, this, on_event, &events_);
  }
  if (status != napi_ok) return std::unexpected(failed(status, "Failed to make the patch stream"));
  owned = true;
  // Until the worker runs, nothing but this call holds the function.
  auto release = [&] { napi_release_threadsafe_function(events_, napi_tsfn_release); };
  // Added after the thread-safe function, so that it runs before that goes.
  if (status = napi_add_env_cleanup_hook(env, on_cleanup, this); status != napi_ok) {
    release();
    return std::unexpected(failed(status, "Failed to add a cleanup hook"));
  }
  cleanup_hooked_ = true;
  auto number = environment_->add(*this);
  if (!number) {
    leave_environment();
    release();
    return std::unexpected(std::move(number.error()));
  }
  in_environment_ = true;
  awaiting(env, false);
  if (auto attached = hooks_.attach(env, *number, hooks); !attached) {
    leave_environment();
    hooks_.detach(env);
    release();
    return std::unexpected(std::move(attached.error()));
  }
  if (hooks.signal != nullptr) {
    // An aborted signal fails the stream at once, as patch rejects.
    auto aborted = is_aborted(env, hooks.signal);
    if (aborted && *aborted) cancel();
  }
  if (auto started = start_worker(); !started) {
    leave_environment();
    hooks_.detach(env);
    release();
    return std::unexpected(std::move(started.error()));
  }
  return *writable;
}

}  // namespace

napi_value create_patch_stream(napi_env env, napi_callback_info info) noexcept {
  auto made = [&]() -> AddonResult<napi_value> {
    BD_TRY(args, read_args<3>(env, info));
    BD_TRY(paths, paths_from<2>(env, *args));
    TaskHooks hooks;
    BD_RETURN_IF_ERROR(read_no_options(env, (*args)[2], &hooks));
    std::unique_ptr<PatchSession> session(new (std::nothrow) PatchSession(std::move(*paths)));
    if (!session) return std::unexpected(AddonError(generic_failure(out_of_memory_error())));
    bool owned = false;
    auto writable = session->start(env, hooks, owned);
    // Once the thread-safe function is made, its finalizer frees the session.
    if (owned) (void)session.release();
    return writable;
  }();
  if (!made) {
    throw_call_error(env, std::move(made.error()));
    return nullptr;
  }
  return *made;
}

}  // namespace bindelta
