// The options object: an optional argument after the paths. `undefined`
// means none; anything else must be a plain object whose own keys the call
// knows, each holding a value of its type (`undefined` again means the
// default). A failure is InvalidArg with a message that names the option.
#pragma once

#include <node_api.h>

#include "addon/values.h"
#include "operations/diff_operation.h"

namespace bindelta {

// The options of the calls that take none yet: only `undefined` or an
// object without keys.
struct NoOptions {};

[[nodiscard]] AddonResult<DiffSettings> read_diff_options(napi_env env, napi_value value) noexcept;
[[nodiscard]] AddonResult<NoOptions> read_no_options(napi_env env, napi_value value) noexcept;

}  // namespace bindelta
