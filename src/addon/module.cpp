// Module entry: the function table, the task classes and registration.
#include <node_api.h>

#include <array>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "addon/byte_views.h"
#include "addon/calls.h"
#include "addon/options.h"
#include "addon/results.h"
#include "addon/tasks.h"
#include "addon/values.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"
#include "operations/queries.h"
#include "operations/verify_operation.h"

namespace bindelta {
namespace {

// Serves operations without a value: finish_call then passes only the environment.
AddonResult<napi_value> undefined_result(napi_env env) { return make_undefined(env); }

AddonResult<napi_value> boolean_result(napi_env env, bool flag) { return make_boolean(env, flag); }

// JavaScript numbers are doubles, so counts are exact up to 2^53.
AddonResult<napi_value> number_result(napi_env env, std::uint64_t count) {
  return make_number(env, static_cast<double>(count));
}

// sync_call passes the three paths in argument order and then the settings, so the parameters of
// the lambda must keep that order.
napi_value diff_sync(napi_env env, napi_callback_info info) {
  return sync_call<3>(
      env, info,
      [](std::string_view old_path, std::string_view new_path, std::string_view patch_path,
         const DiffSettings& settings) { return diff_files(old_path, new_path, patch_path, settings); },
      undefined_result, read_diff_options);
}

// A three-path operation that takes an (empty) options object.
template <auto operation>
constexpr auto without_options = [](std::string_view old_path, std::string_view new_path, std::string_view patch_path,
                                    NoOptions) { return operation(old_path, new_path, patch_path, nullptr); };

// read_no_options still looks at the fourth argument, and if it fails, the error is thrown before
// patch_files runs.
napi_value patch_sync(napi_env env, napi_callback_info info) {
  return sync_call<3>(env, info, without_options<patch_files>, undefined_result, read_no_options);
}

// A false from verify_patch is an ordinary result and reaches JavaScript as a boolean. Only a
// failed outcome is thrown.
napi_value verify_patch_sync(napi_env env, napi_callback_info info) {
  return sync_call<3>(env, info, without_options<verify_patch>, boolean_result, read_no_options);
}

// Reads the two inputs and the options, first to last, and runs the
// operation on them; the result is a Buffer.
template <class Operation, class ReadOptions>
napi_value buffer_call(napi_env env, napi_callback_info info, std::string_view other_what, Operation operation,
                       ReadOptions read_options) noexcept {
  // The lambda gives the early returns of BD_TRY a place to land, so that every failure, from
  // reading the arguments to the operation itself, reaches finish_call as one outcome and is
  // thrown there.
  auto outcome = [&]() -> AddonResult<ByteBuffer> {
    BD_TRY(args, read_args<3>(env, info));
    BD_TRY(inputs, read_byte_inputs(env, (*args)[0], (*args)[1], other_what));
    BD_TRY(options, read_options(env, (*args)[2]));
    // The limit is asked of the host on each call and handed to the operation, which thus knows
    // the largest output that can still become a Buffer.
    auto result = operation(*inputs, *options, max_buffer_length(env));
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*result);
  }();
  // finish_call passes the value as an lvalue from its own copy of the outcome, so the callback
  // takes a reference and moves the bytes out. Taking it by const reference would rule out handing
  // the memory over.
  return finish_call(env, std::move(outcome),
                     [](napi_env e, ByteBuffer& bytes) { return make_buffer(e, std::move(bytes)); });
}

napi_value diff_buffer_sync(napi_env env, napi_callback_info info) {
  return buffer_call(
      env, info, "new data",
      [](const ByteInputs& inputs, const DiffSettings& settings, std::uint64_t max_size) {
        return diff_bytes(inputs.old_data, inputs.other, settings, max_size);
      },
      read_diff_options);
}

napi_value patch_buffer_sync(napi_env env, napi_callback_info info) {
  return buffer_call(
      env, info, "patch data",
      [](const ByteInputs& inputs, NoOptions, std::uint64_t max_size) {
        return patch_bytes(inputs.old_data, inputs.other, max_size);
      },
      read_no_options);
}

napi_value read_patch_info_sync(napi_env env, napi_callback_info info) {
  return sync_call<1>(env, info, read_patch_info, make_patch_details);
}

// The numbers go in the list and the one boolean in the separate pair, as object_result takes them
// apart.
napi_value get_patch_info_sync(napi_env env, napi_callback_info info) {
  return sync_call<1>(env, info, get_patch_info, [](napi_env e, const PatchInfo& patch_info) {
    return object_result(e, {{"size", static_cast<double>(patch_info.size)}},
                         std::pair{std::string_view("compressed"), patch_info.compressed});
  });
}

napi_value get_file_size_sync(napi_env env, napi_callback_info info) {
  return sync_call<1>(env, info, get_file_size, number_result);
}

napi_value check_file_access_sync(napi_env env, napi_callback_info info) {
  return sync_call<1>(env, info, check_file_access, undefined_result);
}

// The sizes are turned into doubles for JavaScript, while the ratio is passed on as computed by
// get_compression_ratio.
napi_value get_compression_ratio_sync(napi_env env, napi_callback_info info) {
  return sync_call<3>(env, info, get_compression_ratio, [](napi_env e, const CompressionRatio& ratio) {
    return object_result(e, {{"oldSize", static_cast<double>(ratio.old_size)},
                             {"newSize", static_cast<double>(ratio.new_size)},
                             {"patchSize", static_cast<double>(ratio.patch_size)},
                             {"ratio", ratio.ratio}});
  });
}

// js_name is passed to napi_set_named_property by pointer alone, so it must be null-terminated.
// String literals are; a slice of a longer string would not be. internal_name appears only in the
// message for a function that could not be created.
struct FunctionRow {
  std::string_view js_name;
  std::string_view internal_name;
  napi_callback callback;
};

// Rows are exported in this order, so a new function belongs in the later table. The count must
// match the rows: one row too many does not compile, while one too few leaves an empty row that
// register_functions would still try to register.
constexpr std::array<FunctionRow, 10> kFunctions = {{
    {"diffSync", "diff_sync", diff_sync},
    {"patchSync", "patch_sync", patch_sync},
    {"verifyPatchSync", "verify_patch_sync", verify_patch_sync},
    {"getPatchInfoSync", "get_patch_info_sync", get_patch_info_sync},
    {"getFileSizeSync", "get_file_size_sync", get_file_size_sync},
    {"checkFileAccessSync", "check_file_access_sync", check_file_access_sync},
    {"getCompressionRatioSync", "get_compression_ratio_sync", get_compression_ratio_sync},
    {"diff", "diff", diff_async},
    {"patch", "patch", patch_async},
    {"verifyPatch", "verify_patch", verify_patch_async},
}};

// Exported after the task classes, so that the first thirteen keys stay as
// they have always been.
constexpr std::array<FunctionRow, 6> kLaterFunctions = {{
    {"readPatchInfoSync", "read_patch_info_sync", read_patch_info_sync},
    {"readPatchInfo", "read_patch_info", read_patch_info_async},
    {"diffBufferSync", "diff_buffer_sync", diff_buffer_sync},
    {"diffBuffer", "diff_buffer", diff_buffer_async},
    {"patchBufferSync", "patch_buffer_sync", patch_buffer_sync},
    {"patchBuffer", "patch_buffer", patch_buffer_async},
}};

// These names are also passed on by pointer alone and need their terminating null. Together with
// the ten functions above they make up the first thirteen keys.
constexpr std::array<std::string_view, 3> kTaskClasses = {"DiffTask", "PatchTask", "VerifyPatchTask"};

// The constructor of each task class. The classes are exported with no properties, and calling new
// on one from JavaScript throws this error.
napi_value refuse_construction(napi_env env, napi_callback_info /*info*/) {
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// The callers pass a text that ends in an opening backtick, and the name and closing one are added
// here, giving for example "Failed to register function `diff_sync`". If memory runs out while
// appending, the error is thrown with whatever text it has, since nothing may escape a noexcept
// function.
void throw_registration_failure(napi_env env, napi_status status, std::string_view what,
                                std::string_view name) noexcept {
  CallError error = napi_failure(status, what);
  try {
    error.reason.append(name).append("`");
  } catch (const std::bad_alloc&) {
  }
  throw_call_error(env, std::move(error));
}

void register_functions(napi_env env, napi_value exports, std::span<const FunctionRow> rows) noexcept {
  for (const FunctionRow& row : rows) {
    napi_value function = nullptr;
    napi_status status =
        napi_create_function(env, row.js_name.data(), row.js_name.size(), row.callback, nullptr, &function);
    if (status != napi_ok) {
      // There is no function to export after this, so the row is skipped.
      throw_registration_failure(env, status, "Failed to register function `", row.internal_name);
      continue;
    }
    status = napi_set_named_property(env, exports, row.js_name.data(), function);
    if (status != napi_ok) throw_registration_failure(env, status, "Failed to register export `", row.js_name);
  }
}

void register_classes(napi_env env, napi_value exports) noexcept {
  for (std::string_view name : kTaskClasses) {
    napi_value constructor = nullptr;
    napi_status status =
        napi_define_class(env, name.data(), name.size(), refuse_construction, nullptr, 0, nullptr, &constructor);
    // The export is tried only if the class was made, so a single message covers both steps.
    if (status == napi_ok) status = napi_set_named_property(env, exports, name.data(), constructor);
    if (status != napi_ok) throw_registration_failure(env, status, "Failed to register class `", name);
  }
}

// The order of these three calls fixes the order of the keys on the exports object.
void register_module(napi_env env, napi_value exports) noexcept {
  register_functions(env, exports, kFunctions);
  register_classes(env, exports);
  register_functions(env, exports, kLaterFunctions);
}

// The first registration in the process runs to its end before any other
// proceeds; later ones run freely.
std::mutex start_guard;
// Set once and never cleared. The release store pairs with the acquire load at the entry, so a
// thread that sees true also sees everything the first registration wrote.
std::atomic<bool> first_registration_done{false};

}  // namespace
}  // namespace bindelta

// Node calls this for each environment that loads the addon, so a Worker gets here with its own
// exports object. That is why later calls still register everything instead of returning early.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace bindelta;
  if (!first_registration_done.load(std::memory_order_acquire)) {
    std::lock_guard lock(start_guard);
    // Looked at again under the lock, because another thread may have finished while this one
    // waited. Relaxed order is enough here, as the mutex already orders the two threads. A thread
    // that finds it true leaves the block, which frees the lock, and registers below.
    if (!first_registration_done.load(std::memory_order_relaxed)) {
      register_module(env, exports);
      // Stored only after the registration is complete. Set any earlier, it would let other
      // threads past the first check while this one is still at work.
      first_registration_done.store(true, std::memory_order_release);
      return exports;
    }
  }
  register_module(env, exports);
  return exports;
}
