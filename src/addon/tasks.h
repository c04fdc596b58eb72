// The promise form of an operation (see operation_table.h): the same
// operation as its synchronous twin, run on the host's worker pool and
// settled through a promise; the file and buffer forms also take an
// AbortSignal and a progress callback.
#pragma once

#include <node_api.h>

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "addon/operation_table.h"
#include "addon/values.h"
#include "control/task_control.h"

namespace bindelta {

// The operation a task runs, with its arguments and, once run, its outcome.
class TaskJob {
 public:
  TaskJob() = default;
  TaskJob(const TaskJob&) = delete;
  TaskJob& operator=(const TaskJob&) = delete;
  virtual ~TaskJob() = default;
  // A worker thread: runs the operation and keeps its outcome.
  virtual CallStatus run(TaskControl& control) noexcept = 0;
  // The JavaScript thread, after run succeeded: the value to resolve with.
  virtual AddonResult<napi_value> result(napi_env env) noexcept = 0;
  // Whether a success has put a file in place (kPublishes), which an abort
  // that comes later can no longer undo.
  virtual bool publishes() const noexcept = 0;
};

template <class Operation>
class OperationJob final : public TaskJob {
 public:
  explicit OperationJob(typename Operation::Arguments arguments) noexcept : arguments_(std::move(arguments)) {}
  CallStatus run(TaskControl& control) noexcept override {
    outcome_.emplace(Operation::run(arguments_, &control));
    if (!*outcome_) return std::unexpected(std::move(outcome_->error()));
    return {};
  }
  AddonResult<napi_value> result(napi_env env) noexcept override { return result_of<Operation>(env, *outcome_); }
  bool publishes() const noexcept override {
    return requires { requires Operation::kPublishes; };
  }

 private:
  typename Operation::Arguments arguments_;
  std::optional<decltype(Operation::run(std::declval<const typename Operation::Arguments&>(), nullptr))> outcome_;
};

// Starts the job and returns its promise, or throws and returns null.
napi_value start_task(napi_env env, std::unique_ptr<TaskJob> job, const TaskValues& values) noexcept;

template <class Operation>
napi_value task_function(napi_env env, napi_callback_info info) noexcept {
  TaskValues values;
  auto read = [&]() -> AddonResult<std::unique_ptr<TaskJob>> {
    BD_TRY(args, read_args<Operation::kArgs>(env, info));
    BD_TRY(arguments, Operation::read(env, *args, &values));
    std::unique_ptr<TaskJob> made(new (std::nothrow) OperationJob<Operation>(std::move(*arguments)));
    if (!made) return std::unexpected(AddonError(generic_failure(out_of_memory_error())));
    return made;
  }();
  if (!read) {
    throw_call_error(env, std::move(read.error()));
    return nullptr;
  }
  return start_task(env, std::move(*read), values);
}

}  // namespace bindelta
