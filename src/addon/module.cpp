// Module entry: the export table (each operation's synchronous and promise
// function, and the task classes) and registration. The exports and their
// order are listed in exports.json, which the tests hold this table to.
#include <node_api.h>

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "addon/calls.h"
#include "addon/operation_table.h"
#include "addon/patch_stream.h"
#include "addon/tasks.h"
#include "addon/values.h"

namespace bindelta {
namespace {

// js_name reaches napi_set_named_property as a bare pointer with no length, so it must view a
// zero-terminated string such as a literal. internal_name appears only in the message for a
// function that could not be created.
struct FunctionRow {
  std::string_view js_name;
  std::string_view internal_name;
  napi_callback callback;
};

// Naming sync_row<X> instantiates sync_function<X>, so a table entry is all an operation needs to
// get its callback.
template <class Operation>
constexpr FunctionRow sync_row{Operation::kNames.sync_name, Operation::kNames.sync_internal, sync_function<Operation>};
// The constraint turns a promise row for an operation with an empty task name, such as
// FileSizeQuery, into a compile error instead of an export with an empty key.
template <class Operation>
  requires(!Operation::kNames.task_name.empty())
constexpr FunctionRow task_row{Operation::kNames.task_name, Operation::kNames.task_internal, task_function<Operation>};

// Array order is export order. Keep the size equal to the number of rows: a larger one still
// compiles and leaves rows with empty names and null callbacks.
constexpr std::array<FunctionRow, 10> kFunctions = {
    sync_row<DiffFilesOperation>,    sync_row<PatchFilesOperation>, sync_row<VerifyFilesOperation>,
    sync_row<PatchInfoQuery>,        sync_row<FileSizeQuery>,       sync_row<FileAccessQuery>,
    sync_row<CompressionRatioQuery>, task_row<DiffFilesOperation>,  task_row<PatchFilesOperation>,
    task_row<VerifyFilesOperation>,
};

// Exported after the task classes, so that the first thirteen keys stay as
// they have always been.
constexpr std::array<FunctionRow, 7> kLaterFunctions = {
    sync_row<PatchDetailsQuery>,
    task_row<PatchDetailsQuery>,
    sync_row<DiffBuffersOperation>,
    task_row<DiffBuffersOperation>,
    sync_row<PatchBuffersOperation>,
    task_row<PatchBuffersOperation>,
    FunctionRow{"createPatchStream", "create_patch_stream", create_patch_stream},
};

constexpr std::array<std::string_view, 3> kTaskClasses = {"DiffTask", "PatchTask", "VerifyPatchTask"};

// JavaScript sees the pending exception, so the null return value is never used as an object.
napi_value refuse_construction(napi_env env, napi_callback_info /*info*/) {
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// The `what` that callers pass ends in an opening backtick; the name and the closing backtick are
// appended here. Appending can allocate, and an exception leaving a noexcept function would end
// the process, so on bad_alloc the error is thrown with the text it has so far.
void throw_registration_failure(napi_env env, napi_status status, std::string_view what,
                                std::string_view name) noexcept {
  AddonError error = napi_failure(status, what);
  try {
    error.error.reason.append(name).append("`");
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
      throw_registration_failure(env, status, "Failed to register function `", row.internal_name);
      // Without a function there is nothing to set on exports.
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
    // The property is set only if the class was defined, so status holds the first failure of the
    // two steps.
    if (status == napi_ok) status = napi_set_named_property(env, exports, name.data(), constructor);
    if (status != napi_ok) throw_registration_failure(env, status, "Failed to register class `", name);
  }
}

// The call order fixes the key order: ten functions, three classes, then seven functions, twenty
// keys in all.
void register_module(napi_env env, napi_value exports) noexcept {
  register_functions(env, exports, kFunctions);
  register_classes(env, exports);
  register_functions(env, exports, kLaterFunctions);
}

// The first registration in the process runs to its end before any other
// proceeds; later ones run freely.
std::mutex start_guard;
// Set under start_guard once the first registration returns, even if some exports failed; it is
// never reset.
std::atomic<bool> first_registration_done{false};

}  // namespace
}  // namespace bindelta

// Node calls this for each environment that loads the addon, and each call fills its own exports.
// The acquire load pairs with the release store below, so later calls skip the lock.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace bindelta;
  if (!first_registration_done.load(std::memory_order_acquire)) {
    std::lock_guard lock(start_guard);
    // A thread that waited for the lock finds the flag set here, releases the lock and registers
    // below. Relaxed order is enough because the mutex already orders the two threads.
    if (!first_registration_done.load(std::memory_order_relaxed)) {
      register_module(env, exports);
      first_registration_done.store(true, std::memory_order_release);
      return exports;
    }
  }
  register_module(env, exports);
  return exports;
}
