// The synchronous call sequence shared by the seven synchronous functions:
// read the arguments, convert them first to last, run the operation, make
// the result, or throw the first failure.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "addon/values.h"

namespace bindelta {

template <std::size_t N, class Operation, class MakeResult>
napi_value sync_call(napi_env env, napi_callback_info info, Operation operation, MakeResult make_result) noexcept {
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
  auto outcome = std::apply(operation, *paths);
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
