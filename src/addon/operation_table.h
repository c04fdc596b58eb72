// Every operation the module exports, described once: its names, the
// arguments it reads, the operation it runs and the value it returns. The
// synchronous functions (calls.h) and the promise tasks (tasks.h) are both
// made from these descriptions, so the two forms of an operation cannot
// drift apart.
//
// An operation is a type with
//   kNames                     its exported names, and the names its
//                              registration failures give;
//   kArgs                      the number of arguments it reads;
//   Arguments                  what it copies out of them (paths, settings,
//                              the bytes of the byte inputs);
//   read(env, args, task)      reads them, first to last; `task` is null
//                              for a synchronous call, and otherwise
//                              receives the signal and the progress
//                              callback;
//   run(arguments, control)    the operation (any thread);
//   result(env, value)         the JavaScript value of its outcome
//                              (result(env) for an operation without one).
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "addon/byte_views.h"
#include "addon/options.h"
#include "addon/results.h"
#include "addon/values.h"
#include "base/buffers.h"
#include "control/task_control.h"
#include "operations/diff_operation.h"
#include "operations/patch_operation.h"
#include "operations/queries.h"
#include "operations/verify_operation.h"

namespace bindelta {

// What a promise task takes from its call besides the operation's arguments.
struct TaskValues {
  TaskHooks hooks;
};

// The exported name of each form and the name a failure to register it
// gives; a query without a promise form has empty task names.
struct OperationNames {
  std::string_view sync_name;
  std::string_view sync_internal;
  std::string_view task_name;
  std::string_view task_internal;
};

template <std::size_t N>
using Args = std::span<const napi_value, N>;

[[nodiscard]] inline TaskHooks* hooks_of(TaskValues* task) noexcept { return task != nullptr ? &task->hooks : nullptr; }

// N paths, converted first to last, and, when the call has one, an options
// object that takes no keys of its own (beyond a task's).
template <std::size_t N, bool kWithOptions>
struct PathArguments {
  static constexpr std::size_t kArgs = N + (kWithOptions ? 1 : 0);
  struct Arguments {
    std::array<std::string, N> paths;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept {
    std::array<napi_value, N> values{};
    for (std::size_t i = 0; i < N; ++i) values[i] = args[i];
    BD_TRY(paths, paths_from<N>(env, values));
    if constexpr (kWithOptions) BD_RETURN_IF_ERROR(read_no_options(env, args[N], hooks_of(task)));
    return Arguments{std::move(*paths)};
  }
};

// diffSync / diff: old, new and patch path, and diff's options.
struct DiffFilesOperation {
  static constexpr OperationNames kNames{"diffSync", "diff_sync", "diff", "diff"};
  static constexpr bool kPublishes = true;
  static constexpr std::size_t kArgs = 4;
  struct Arguments {
    std::array<std::string, 3> paths;
    DiffSettings settings;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept {
    BD_TRY(paths, PathArguments<3, false>::read(env, args.first<3>(), nullptr));
    BD_TRY(settings, read_diff_options(env, args[3], hooks_of(task)));
    return Arguments{std::move(paths->paths), *settings};
  }
  static CallStatus run(const Arguments& arguments, TaskControl* control) noexcept {
    const auto& [old_path, new_path, patch_path] = arguments.paths;
    return diff_files(old_path, new_path, patch_path, arguments.settings, control);
  }
  static AddonResult<napi_value> result(napi_env env) noexcept { return make_undefined(env); }
};

// patchSync / patch.
struct PatchFilesOperation : PathArguments<3, true> {
  static constexpr OperationNames kNames{"patchSync", "patch_sync", "patch", "patch"};
  static constexpr bool kPublishes = true;
  static CallStatus run(const Arguments& arguments, TaskControl* control) noexcept {
    const auto& [old_path, new_path, patch_path] = arguments.paths;
    return patch_files(old_path, new_path, patch_path, control);
  }
  static AddonResult<napi_value> result(napi_env env) noexcept { return make_undefined(env); }
};

// verifyPatchSync / verifyPatch.
struct VerifyFilesOperation : PathArguments<3, true> {
  static constexpr OperationNames kNames{"verifyPatchSync", "verify_patch_sync", "verifyPatch", "verify_patch"};
  static CallResult<bool> run(const Arguments& arguments, TaskControl* control) noexcept {
    const auto& [old_path, new_path, patch_path] = arguments.paths;
    return verify_patch(old_path, new_path, patch_path, control);
  }
  static AddonResult<napi_value> result(napi_env env, bool matches) noexcept { return make_boolean(env, matches); }
};

struct PatchInfoQuery : PathArguments<1, false> {
  static constexpr OperationNames kNames{"getPatchInfoSync", "get_patch_info_sync", {}, {}};
  static CallResult<PatchInfo> run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
    return get_patch_info(arguments.paths[0]);
  }
  static AddonResult<napi_value> result(napi_env env, const PatchInfo& info) noexcept {
    return object_result(env, {{"size", static_cast<double>(info.size)}},
                         std::pair{std::string_view("compressed"), info.compressed});
  }
};

struct FileSizeQuery : PathArguments<1, false> {
  static constexpr OperationNames kNames{"getFileSizeSync", "get_file_size_sync", {}, {}};
  static CallResult<std::uint64_t> run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
    return get_file_size(arguments.paths[0]);
  }
  static AddonResult<napi_value> result(napi_env env, std::uint64_t size) noexcept {
    return make_number(env, static_cast<double>(size));
  }
};

struct FileAccessQuery : PathArguments<1, false> {
  static constexpr OperationNames kNames{"checkFileAccessSync", "check_file_access_sync", {}, {}};
  static CallStatus run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
    return check_file_access(arguments.paths[0]);
  }
  static AddonResult<napi_value> result(napi_env env) noexcept { return make_undefined(env); }
};

struct CompressionRatioQuery : PathArguments<3, false> {
  static constexpr OperationNames kNames{"getCompressionRatioSync", "get_compression_ratio_sync", {}, {}};
  static CallResult<CompressionRatio> run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
    const auto& [old_path, new_path, patch_path] = arguments.paths;
    return get_compression_ratio(old_path, new_path, patch_path);
  }
  static AddonResult<napi_value> result(napi_env env, const CompressionRatio& ratio) noexcept {
    return object_result(env, {{"oldSize", static_cast<double>(ratio.old_size)},
                               {"newSize", static_cast<double>(ratio.new_size)},
                               {"patchSize", static_cast<double>(ratio.patch_size)},
                               {"ratio", ratio.ratio}});
  }
};

// readPatchInfoSync / readPatchInfo.
struct PatchDetailsQuery : PathArguments<1, false> {
  static constexpr OperationNames kNames{"readPatchInfoSync", "read_patch_info_sync", "readPatchInfo",
                                         "read_patch_info"};
  static CallResult<PatchDetails> run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
    return read_patch_info(arguments.paths[0]);
  }
  static AddonResult<napi_value> result(napi_env env, const PatchDetails& details) noexcept {
    return make_patch_details(env, details);
  }
};

// The buffer forms: old data, then new or patch data, the options, and the
// largest Buffer the host can make. The inputs are checked first and taken
// last, after all that can run JavaScript (byte_views.h).
template <class Settings>
struct BufferArguments {
  static constexpr std::size_t kArgs = 3;
  struct Arguments {
    ByteInput old_data;
    ByteInput other;
    Settings settings;
    std::uint64_t max_size = 0;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, std::string_view other_what,
                                     TaskValues* task) noexcept {
    BD_TRY(old_value, check_bytes(env, args[0], "old data"));
    BD_TRY(other_value, check_bytes(env, args[1], other_what));
    Arguments arguments{};
    if constexpr (std::is_same_v<Settings, DiffSettings>) {
      BD_TRY(settings, read_diff_options(env, args[2], hooks_of(task)));
      arguments.settings = *settings;
    } else {
      BD_RETURN_IF_ERROR(read_no_options(env, args[2], hooks_of(task)));
    }
    arguments.max_size = max_buffer_length(env);
    const Keeping keeping = task != nullptr ? Keeping::until_settled : Keeping::this_call;
    BD_TRY(old_data, take_bytes(env, *old_value, keeping));
    BD_TRY(other, take_bytes(env, *other_value, keeping));
    arguments.old_data = std::move(*old_data);
    arguments.other = std::move(*other);
    return arguments;
  }
  static AddonResult<napi_value> result(napi_env env, ByteBuffer& bytes) noexcept {
    return make_buffer(env, std::move(bytes));
  }
};

// diffBufferSync / diffBuffer.
struct DiffBuffersOperation : BufferArguments<DiffSettings> {
  static constexpr OperationNames kNames{"diffBufferSync", "diff_buffer_sync", "diffBuffer", "diff_buffer"};
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept {
    return BufferArguments::read(env, args, "new data", task);
  }
  static CallResult<ByteBuffer> run(const Arguments& arguments, TaskControl* control) noexcept {
    // A task's old bytes are a copy of its own, which a cancelled sort may
    // keep; a synchronous call's are the caller's, and it has no control.
    return diff_bytes(arguments.old_data.bytes, arguments.old_data.copy, arguments.other.bytes, arguments.settings,
                      arguments.max_size, control);
  }
};

// patchBufferSync / patchBuffer.
struct NoSettings {};
struct PatchBuffersOperation : BufferArguments<NoSettings> {
  static constexpr OperationNames kNames{"patchBufferSync", "patch_buffer_sync", "patchBuffer", "patch_buffer"};
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept {
    return BufferArguments::read(env, args, "patch data", task);
  }
  static CallResult<ByteBuffer> run(const Arguments& arguments, TaskControl* control) noexcept {
    return patch_bytes(arguments.old_data.bytes, arguments.other.bytes, arguments.max_size, control);
  }
};

// The JavaScript value of an operation's outcome.
template <class Operation, class Outcome>
AddonResult<napi_value> result_of(napi_env env, Outcome& outcome) noexcept {
  if constexpr (std::is_void_v<typename Outcome::value_type>) {
    return Operation::result(env);
  } else {
    return Operation::result(env, *outcome);
  }
}

}  // namespace bindelta
