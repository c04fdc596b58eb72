#include "addon/environment.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

namespace bindelta {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);
// The ticker sleeps in slices of this, looking for a stop between them.
constexpr auto kTickSlice = std::chrono::milliseconds(10);

// False once the environment no longer runs JavaScript: calls that need it
// fail although no exception is pending.
bool can_run_javascript(napi_env env) noexcept {
  napi_value global = nullptr;
  napi_value value = nullptr;
  if (napi_get_global(env, &global) != napi_ok) return false;
  if (napi_get_named_property(env, global, "undefined", &value) == napi_ok) return true;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return false;
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
  return true;
}

AddonResult<napi_value> process_object(napi_env env) noexcept {
  napi_value global = nullptr;
  if (const napi_status status = napi_get_global(env, &global); status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to get the global object"));
  }
  return named_property(env, global, "process");
}

// process.on('exit', listener).
AddonStatus listen_for_exit(napi_env env, napi_value listener) noexcept {
  BD_TRY(process, process_object(env));
  BD_TRY(on, named_property(env, *process, "on"));
  napi_value event = nullptr;
  napi_status status = napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &event);
  std::array<napi_value, 2> args = {event, listener};
  napi_value ignored = nullptr;
  if (status == napi_ok) status = napi_call_function(env, *process, *on, args.size(), args.data(), &ignored);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to watch the process's exit"));
  return {};
}

}  // namespace

Environment* Environment::existing(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<Environment*>(data);
}

AddonResult<Environment*> Environment::of(napi_env env) noexcept {
  void* data = nullptr;
  if (napi_status status = napi_get_instance_data(env, &data); status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to get the instance data"));
  }
  if (data != nullptr) return static_cast<Environment*>(data);
  std::unique_ptr<Environment> made(new (std::nothrow) Environment(env));
  if (!made) return std::unexpected(generic_failure(out_of_memory_error()));
  if (auto started = made->start(); !started) {
    // Kept: the exit listener or the tick function may already point at it.
    (void)made.release();
    return std::unexpected(std::move(started.error()));
  }
  if (napi_status status = napi_set_instance_data(env, made.get(), on_finalize, nullptr); status != napi_ok) {
    made->stop_ticker();
    napi_remove_env_cleanup_hook(env, on_cleanup, made.get());
    return std::unexpected(napi_failure(status, "Failed to set the instance data"));
  }
  return made.release();
}

// The tick function is made before the cleanup hook is added, so that the
// hook, which runs first, stops the ticker before the tick function goes.
AddonStatus Environment::start() noexcept {
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env_, "bindelta progress", NAPI_AUTO_LENGTH, &name);
  if (status == napi_ok) {
    status =
        napi_create_threadsafe_function(env_, nullptr, nullptr, name, 1, 1, nullptr, nullptr, this, on_tick, &ticks_);
  }
  // Ticks alone must not keep the event loop alive; the tasks do.
  if (status == napi_ok) status = napi_unref_threadsafe_function(env_, ticks_);
  napi_value listener = nullptr;
  if (status == napi_ok) status = napi_create_function(env_, "exit", NAPI_AUTO_LENGTH, on_exit, this, &listener);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to prepare the task ticker"));
  BD_RETURN_IF_ERROR(listen_for_exit(env_, listener));
  BD_RETURN_IF_ERROR(wrap_really_exit());
  if (status = napi_add_env_cleanup_hook(env_, on_cleanup, this); status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to add a cleanup hook"));
  }
  return {};
}

// process.reallyExit = a function that cancels the tasks, then calls the
// one it replaced. A host without it has the 'exit' listener alone.
AddonStatus Environment::wrap_really_exit() noexcept {
  BD_TRY(process, process_object(env_));
  BD_TRY(original, named_property(env_, *process, "reallyExit"));
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, *original, &type) != napi_ok || type != napi_function) return {};
  napi_value wrapper = nullptr;
  napi_status status = napi_create_function(env_, "reallyExit", NAPI_AUTO_LENGTH, on_really_exit, this, &wrapper);
  if (status == napi_ok) status = napi_create_reference(env_, *original, 1, &really_exit_);
  if (status == napi_ok) status = napi_set_named_property(env_, *process, "reallyExit", wrapper);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to watch the process's exit"));
  return {};
}

Environment::~Environment() {
  stop_ticker();
  if (really_exit_ != nullptr) napi_delete_reference(env_, really_exit_);
  if (patch_stream_factory != nullptr) napi_delete_reference(env_, patch_stream_factory);
}

AddonResult<TaskNumber> Environment::add(RunningTask& task) noexcept {
  try {
    tasks_.emplace_back(++last_number_, &task);
  } catch (const std::bad_alloc&) {
    return std::unexpected(generic_failure(out_of_memory_error()));
  }
  std::lock_guard lock(mutex_);
  ++running_;
  if (!ticker_.joinable() && !stopping_) {
    // Without a ticker the tasks still run; they only report no progress
    // while they work.
    try {
      ticker_ = std::thread([this] { run_ticker(); });
    } catch (const std::system_error&) {
    }
  }
  wake_.notify_one();
  return last_number_;
}

void Environment::remove(RunningTask& task) noexcept {
  const auto found = std::ranges::find(tasks_, &task, &std::pair<TaskNumber, RunningTask*>::second);
  if (found == tasks_.end()) return;
  tasks_.erase(found);
  std::lock_guard lock(mutex_);
  --running_;
}

void Environment::cancel(TaskNumber number) noexcept {
  const auto found = std::ranges::find(tasks_, number, &std::pair<TaskNumber, RunningTask*>::first);
  if (found != tasks_.end()) found->second->cancel();
}

void Environment::run_ticker() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || running_ > 0; });
    if (stopping_) return;
    // Slept in slices rather than waited for with a timeout: a timed wait on
    // the steady clock needs a newer C library than the prebuilt addons may
    // assume, and one on the wall clock sleeps on when the clock is set back.
    lock.unlock();
    for (auto slept = kTickSlice; slept <= kTickInterval && !stopping_; slept += kTickSlice) {
      std::this_thread::sleep_for(kTickSlice);
    }
    lock.lock();
    if (stopping_) return;
    if (running_ > 0) napi_call_threadsafe_function(ticks_, nullptr, napi_tsfn_nonblocking);
  }
}

void Environment::stop_ticker() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (ticker_.joinable()) ticker_.join();
}

void Environment::cancel_all() noexcept {
  for (const auto& [number, task] : tasks_) task->cancel();
}

void Environment::cancel_all_for_exit() noexcept {
  cancel_all();
  for (const auto& [number, task] : tasks_) task->await_cancelled();
}

void Environment::tick(napi_env env) noexcept {
  if (!can_run_javascript(env)) {
    cancel_all();
    return;
  }
  // By index: a progress callback may start another task.
  for (std::size_t i = 0; i < tasks_.size(); ++i) tasks_[i].second->report_progress(env);
}

void Environment::on_tick(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  if (env != nullptr) static_cast<Environment*>(context)->tick(env);
}

napi_value Environment::on_exit(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    auto* environment = static_cast<Environment*>(data);
    environment->cancel_all_for_exit();
    environment->stop_ticker();
  }
  return nullptr;
}

napi_value Environment::on_really_exit(napi_env env, napi_callback_info info) {
  std::array<napi_value, 4> args{};
  std::size_t count = args.size();
  napi_value this_value = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &count, args.data(), &this_value, &data) != napi_ok || data == nullptr) {
    return nullptr;
  }
  auto* environment = static_cast<Environment*>(data);
  environment->cancel_all_for_exit();
  environment->stop_ticker();
  napi_value original = nullptr;
  napi_value result = nullptr;
  if (napi_get_reference_value(env, environment->really_exit_, &original) != napi_ok || original == nullptr) {
    return nullptr;
  }
  napi_call_function(env, this_value, original, std::min(count, args.size()), args.data(), &result);
  return result;
}

void Environment::on_cleanup(void* data) {
  auto* environment = static_cast<Environment*>(data);
  environment->cancel_all();
  environment->stop_ticker();
}

void Environment::on_finalize(napi_env env, void* data, void* /*hint*/) {
  auto* environment = static_cast<Environment*>(data);
  napi_remove_env_cleanup_hook(env, on_cleanup, environment);
  delete environment;
}

}  // namespace bindelta
