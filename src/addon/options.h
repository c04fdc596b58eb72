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

// The options of the calls that take none yet: only `undefined` or an
// object without keys.
struct NoOptions {};

// What the promise forms also take: an AbortSignal and a progress callback,
// each null when not given. Valid only during the call that read them.
struct TaskHooks {
  napi_value signal = nullptr;
  napi_value on_progress = nullptr;
};

struct DiffTaskOptions {
  DiffSettings settings;
  TaskHooks hooks;
};

[[nodiscard]] AddonResult<DiffSettings> read_diff_options(napi_env env, napi_value value) noexcept;
[[nodiscard]] AddonResult<NoOptions> read_no_options(napi_env env, napi_value value) noexcept;
// diff's options and `signal` and `onProgress`.
[[nodiscard]] AddonResult<DiffTaskOptions> read_diff_task_options(napi_env env, napi_value value) noexcept;
// Only `signal` and `onProgress`.
[[nodiscard]] AddonResult<TaskHooks> read_task_hooks(napi_env env, napi_value value) noexcept;

}  // namespace bindelta
