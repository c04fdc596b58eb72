// The synchronous form of an operation (see operation_table.h): read the
// arguments first to last, run the operation on the JavaScript thread, make
// the result, or throw the first failure.
#pragma once

#include <node_api.h>

#include <utility>

#include "addon/operation_table.h"
#include "addon/values.h"

namespace bindelta {

template <class Operation>
napi_value sync_function(napi_env env, napi_callback_info info) noexcept {
  auto result = [&]() -> AddonResult<napi_value> {
    BD_TRY(args, read_args<Operation::kArgs>(env, info));
    BD_TRY(arguments, Operation::read(env, *args, nullptr));
    auto outcome = Operation::run(*arguments, nullptr);
    if (!outcome) return std::unexpected(AddonError(std::move(outcome.error())));
    return result_of<Operation>(env, outcome);
  }();
  if (!result) {
    throw_call_error(env, std::move(result.error()));
    return nullptr;
  }
  return *result;
}

}  // namespace bindelta
