// What the module keeps for each environment (the main thread, each
// Worker) that runs its promise tasks: the tasks in flight, a ticker that
// asks the JavaScript thread about ten times a second to report their
// progress, and the watch for the environment going away.
//
// An environment that ends (process.exit(), a terminated Worker) waits for
// the host's worker pool to finish the tasks it started, before any cleanup
// hook of an addon runs (process.exit() on the main thread runs none at
// all); a task that ran to its end would publish its output after all. So
// the tasks are cancelled earlier: on the process's 'exit' event; in
// process.reallyExit, which process.exit() calls after the 'exit' listeners
// even when they were all removed; and at the first tick that finds the
// environment unable to run JavaScript (a Worker being terminated still
// turns its event loop while it waits for the pool). Cancelled tasks stop
// at their next checkpoint, remove their temporary files and publish
// nothing.
#pragma once

#include <node_api.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "addon/values.h"

namespace bindelta {

// A task in flight, as the environment sees it. Called on the JavaScript
// thread only.
class RunningTask {
 public:
  virtual void report_progress(napi_env env) noexcept = 0;
  virtual void cancel() noexcept = 0;
  // After cancel() when the process exits: waits until the task has
  // removed its output. The host waits for its worker pool by itself; a
  // task on a thread of its own must be waited for here.
  virtual void await_cancelled() noexcept {}

 protected:
  RunningTask() = default;
  ~RunningTask() = default;
  RunningTask(const RunningTask&) = default;
  RunningTask& operator=(const RunningTask&) = default;
};

// Names a task of an environment, never another one: what a callback that
// may outlive its task (the abort listener) holds.
using TaskNumber = std::uintptr_t;

class Environment {
 public:
  // This environment's record, made on first use (JavaScript thread).
  [[nodiscard]] static AddonResult<Environment*> of(napi_env env) noexcept;
  // The record, null when none was made (or it is gone).
  [[nodiscard]] static Environment* existing(napi_env env) noexcept;

  // JavaScript thread. A task is added before it listens to its signal and
  // removed when it settles.
  [[nodiscard]] AddonResult<TaskNumber> add(RunningTask& task) noexcept;
  void remove(RunningTask& task) noexcept;
  // Cancels the task of that number if it is still in flight.
  void cancel(TaskNumber number) noexcept;

  // The JavaScript half of createPatchStream, made on first use
  // (patch_stream.cpp) and released with the record.
  napi_ref patch_stream_factory = nullptr;

  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

 private:
  explicit Environment(napi_env env) noexcept : env_(env) {}
  [[nodiscard]] AddonStatus start() noexcept;
  void run_ticker() noexcept;
  void stop_ticker() noexcept;
  void cancel_all() noexcept;
  // cancel_all, then waits for every task to have removed its output.
  void cancel_all_for_exit() noexcept;
  void tick(napi_env env) noexcept;

  static void on_tick(napi_env env, napi_value callback, void* context, void* data);
  [[nodiscard]] AddonStatus wrap_really_exit() noexcept;
  static napi_value on_exit(napi_env env, napi_callback_info info);
  static napi_value on_really_exit(napi_env env, napi_callback_info info);
  static void on_cleanup(void* data);
  static void on_finalize(napi_env env, void* data, void* hint);

  napi_env env_;
  std::vector<std::pair<TaskNumber, RunningTask*>> tasks_;
  TaskNumber last_number_ = 0;
  napi_ref really_exit_ = nullptr;  // the process.reallyExit the wrapper calls
  napi_threadsafe_function ticks_ = nullptr;
  std::mutex mutex_;  // guards the ticker's state below
  std::condition_variable wake_;
  unsigned running_ = 0;
  std::atomic<bool> stopping_{false};  // read by the sleeping ticker without the lock
  std::thread ticker_;
};

}  // namespace bindelta
