// Every operation the module exports, described once: the arguments it
// reads, the operation it runs and the value it returns. The synchronous
// functions (calls.h) and the promise tasks (tasks.h) are both made from
// these descriptions, so the two forms of an operation cannot drift apart.
//
// An operation is a type with
//   kNames                         its exported names and the names its
//                                  registration failures give;
//   kArgs                          the number of arguments it reads;
//   Arguments                      what it copies out of them (paths,
//                                  settings, views of the byte inputs);
//   read(env, args, task)          reads them, first to last; `task` is null
//                                  for a synchronous call, and otherwise
//                                  receives the signal, the progress
//                                  callback and the inputs to hold;
//   run(arguments, control)        the operation (any thread);
//   result(env, value)             the JavaScript value of its outcome
//                                  (result(env) for an operation without one).
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "addon/byte_views.h"
#include "addon/options.h"
#include "addon/values.h"
#include "base/buffers.h"
#include "control/task_control.h"
#include "operations/diff_operation.h"
#include "operations/queries.h"

namespace bindelta {

// What a promise task takes from its call besides the operation's arguments.
struct TaskValues {
  TaskHooks hooks;
  std::array<napi_value, 2> inputs{};  // the buffer forms' data, held while the task runs; else null
};

template <std::size_t N>
using Args = std::span<const napi_value, N>;

// The exported name of each form and the name a failure to register it
// gives; a query without a promise form has empty task names.
struct OperationNames {
  std::string_view sync_name;
  std::string_view sync_internal;
  std::string_view task_name;
  std::string_view task_internal;
};

// diffSync / diff: old, new and patch path, options.
struct DiffFilesOperation {
  static constexpr OperationNames kNames{"diffSync", "diff_sync", "diff", "diff"};
  static constexpr std::size_t kArgs = 4;
  struct Arguments {
    std::array<std::string, 3> paths;
    DiffSettings settings;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept;
  static CallStatus run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env) noexcept;
};

// Three paths and an options object that takes no keys of its own.
struct ThreePaths {
  static constexpr std::size_t kArgs = 4;
  struct Arguments {
    std::array<std::string, 3> paths;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept;
};

// patchSync / patch.
struct PatchFilesOperation : ThreePaths {
  static constexpr OperationNames kNames{"patchSync", "patch_sync", "patch", "patch"};
  static CallStatus run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env) noexcept;
};

// verifyPatchSync / verifyPatch.
struct VerifyFilesOperation : ThreePaths {
  static constexpr OperationNames kNames{"verifyPatchSync", "verify_patch_sync", "verifyPatch", "verify_patch"};
  static CallResult<bool> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, bool matches) noexcept;
};

// The queries about one path (`paths` of 1) or three (no options object).
template <std::size_t N>
struct PathQuery {
  static constexpr std::size_t kArgs = N;
  struct Arguments {
    std::array<std::string, N> paths;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept;
};

struct PatchInfoQuery : PathQuery<1> {
  static constexpr OperationNames kNames{"getPatchInfoSync", "get_patch_info_sync", {}, {}};
  static CallResult<PatchInfo> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, const PatchInfo& info) noexcept;
};

struct FileSizeQuery : PathQuery<1> {
  static constexpr OperationNames kNames{"getFileSizeSync", "get_file_size_sync", {}, {}};
  static CallResult<std::uint64_t> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, std::uint64_t size) noexcept;
};

struct FileAccessQuery : PathQuery<1> {
  static constexpr OperationNames kNames{"checkFileAccessSync", "check_file_access_sync", {}, {}};
  static CallStatus run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env) noexcept;
};

struct CompressionRatioQuery : PathQuery<3> {
  static constexpr OperationNames kNames{"getCompressionRatioSync", "get_compression_ratio_sync", {}, {}};
  static CallResult<CompressionRatio> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, const CompressionRatio& ratio) noexcept;
};

// readPatchInfoSync / readPatchInfo.
struct PatchDetailsQuery : PathQuery<1> {
  static constexpr OperationNames kNames{"readPatchInfoSync", "read_patch_info_sync", "readPatchInfo",
                                         "read_patch_info"};
  static CallResult<PatchDetails> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, const PatchDetails& details) noexcept;
};

// The buffer forms: old data, then new or patch data, viewed in place, and
// the largest Buffer the host can make.
struct BufferArguments {
  ByteInputs inputs;
  std::uint64_t max_size = 0;
};

// diffBufferSync / diffBuffer.
struct DiffBuffersOperation {
  static constexpr OperationNames kNames{"diffBufferSync", "diff_buffer_sync", "diffBuffer", "diff_buffer"};
  static constexpr std::size_t kArgs = 3;
  struct Arguments : BufferArguments {
    DiffSettings settings;
  };
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept;
  static CallResult<ByteBuffer> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, ByteBuffer& bytes) noexcept;
};

// patchBufferSync / patchBuffer.
struct PatchBuffersOperation {
  static constexpr OperationNames kNames{"patchBufferSync", "patch_buffer_sync", "patchBuffer", "patch_buffer"};
  static constexpr std::size_t kArgs = 3;
  using Arguments = BufferArguments;
  static AddonResult<Arguments> read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept;
  static CallResult<ByteBuffer> run(const Arguments& arguments, TaskControl* control) noexcept;
  static AddonResult<napi_value> result(napi_env env, ByteBuffer& bytes) noexcept;
};

// The JavaScript value of an operation's outcome.
template <class Operation, class Value>
AddonResult<napi_value> result_of(napi_env env, Value& outcome) noexcept {
  if constexpr (std::is_void_v<typename Value::value_type>) {
    return Operation::result(env);
  } else {
    return Operation::result(env, *outcome);
  }
}

}  // namespace bindelta
