// The synchronous call sequence shared by the seven synchronous functions:
// read the arguments, convert them first to last, run the operation, make
// the result, or throw the first failure.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "addon/values.h"

namespace bindelta {

// Runs a native operation; an exhausted heap inside it becomes the
// operation's "out of memory" failure instead of an exception crossing
// into the host.
template <class Operation>
auto run_guarded(Operation&& operation) noexcept -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return std::unexpected(generic_failure(texts::kOutOfMemory));
  }
}

template <std::size_t N, class Operation, class MakeResult>
napi_value sync_call(napi_env env, napi_callback_info info, Operation operation,
                     MakeResult make_result) noexcept {
  auto args = read_args<N>(env, info);
  if (!args) {
    throw_call_error(env, std::move(args.error()));
    return nullptr;
  }
  auto paths = strings_from<N>(env, *args);
  if (!paths) {
    throw_call_error(env, std::move(paths.error()));
    return nullptr;
  }
  auto outcome = run_guarded([&] { return std::apply(operation, *paths); });
  if (!outcome) {
    throw_call_error(env, std::move(outcome.error()));
    return nullptr;
  }
  AddonResult<napi_value> result = [&] {
    if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
      return make_result(env);
    } else {
      return make_result(env, *outcome);
    }
  }();
  if (!result) {
    throw_call_error(env, std::move(result.error()));
    return nullptr;
  }
  return *result;
}

}  // namespace bindelta
