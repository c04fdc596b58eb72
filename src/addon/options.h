// The options object: an optional argument after the paths (or the data).
// `undefined` means none; anything else must be a plain object whose own
// keys the call knows, each holding a value of its type (`undefined` again
// means the default). A failure is InvalidArg with a message that names the
// option.
#pragma once

#include <node_api.h>

#include "addon/values.h"
#include "operations/diff_operation.h"

namespace bindelta {

// What the promise forms also take: an AbortSignal and a progress callback,
// each null when not given. Valid only during the call that read them.
struct TaskHooks {
  napi_value signal = nullptr;
  napi_value on_progress = nullptr;
};

// diff's options. `hooks` is null for a synchronous call; for a promise
// task it receives `signal` and `onProgress`, which only a task takes.
[[nodiscard]] AddonResult<DiffSettings> read_diff_options(napi_env env, napi_value value, TaskHooks* hooks) noexcept;
// InvalidArg "The option `signal` must be an AbortSignal": also for a
// signal whose `aborted` turns out not to be a boolean.
[[nodiscard]] AddonError not_a_signal() noexcept;
// The options of a call that has none of its own, the same way.
[[nodiscard]] AddonStatus read_no_options(napi_env env, napi_value value, TaskHooks* hooks) noexcept;

}  // namespace bindelta
