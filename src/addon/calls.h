// The synchronous call sequence shared by the synchronous functions: read
// the arguments, convert the paths first to last, then the options when the
// call takes them, run the operation, make the result, or throw the first
// failure.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "addon/values.h"

namespace bindelta {

// What a call without options reads after its paths: nothing.
struct WithoutOptions {};

// Makes the result of a finished operation, or throws its failure.
template <class Outcome, class MakeResult>
napi_value finish_call(napi_env env, Outcome outcome, MakeResult make_result) noexcept {
  if (!outcome) {
    throw_call_error(env, std::move(outcome.error()));
    return nullptr;
  }
  AddonResult<napi_value> result = [&] {
    if constexpr (std::is_void_v<typename Outcome::value_type>) {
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

// N paths, then, unless ReadOptions is WithoutOptions, one options argument
// that read_options turns into the operation's last parameter.
template <std::size_t N, class Operation, class MakeResult, class ReadOptions = WithoutOptions>
napi_value sync_call(napi_env env, napi_callback_info info, Operation operation, MakeResult make_result,
                     ReadOptions read_options = {}) noexcept {
  constexpr bool kHasOptions = !std::is_same_v<ReadOptions, WithoutOptions>;
  auto args = read_args<N + (kHasOptions ? 1 : 0)>(env, info);
  if (!args) {
    throw_call_error(env, std::move(args.error()));
    return nullptr;
  }
  auto paths = strings_from<N>(env, *args);
  if (!paths) {
    throw_call_error(env, std::move(paths.error()));
    return nullptr;
  }
  if constexpr (kHasOptions) {
    auto options = read_options(env, (*args)[N]);
    if (!options) {
      throw_call_error(env, std::move(options.error()));
      return nullptr;
    }
    return finish_call(env, std::apply(operation, std::tuple_cat(*paths, std::tuple{*options})), make_result);
  } else {
    return finish_call(env, std::apply(operation, *paths), make_result);
  }
}

}  // namespace bindelta
