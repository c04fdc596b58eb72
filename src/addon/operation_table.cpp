/*
 * Defines how each exported operation turns JavaScript arguments into C++ values, runs, and turns
 * its outcome back into a JavaScript value. Data passes through three steps: read() copies the
 * arguments while it has the environment, run() works from that copy alone, and result() needs the
 * environment again to build the return value. Because run() takes no napi_env, whatever it needs
 * from the host must already be in Arguments. A failure in read() ends it at once, so later
 * arguments are not looked at. The file, buffer and query operations differ mainly in the options
 * they accept and in whether they pass the task control on.
 */
#include "addon/operation_table.h"

#include <string_view>
#include <utility>

#include "addon/results.h"
#include "operations/patch_operation.h"
#include "operations/verify_operation.h"

namespace bindelta {
namespace {

// Takes the first N of M arguments, so N must not exceed M. With N = 3 and M = 4, args[3] is left
// for the caller to read as options.
template <std::size_t N, std::size_t M>
AddonResult<std::array<std::string, N>> paths_of(napi_env env, Args<M> args) noexcept {
  std::array<napi_value, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = args[i];
  return strings_from<N>(env, values);
}

// The two byte inputs, which a task holds while it runs.
AddonResult<ByteInputs> read_buffers(napi_env env, Args<3> args, std::string_view other_what,
                                     TaskValues* task) noexcept {
  BD_TRY(inputs, read_byte_inputs(env, args[0], args[1], other_what));
  if (task != nullptr) task->inputs = {args[0], args[1]};
  return *inputs;
}

// A synchronous call has no task, so the option readers get a null pointer instead of hooks to
// fill.
TaskHooks* hooks_of(TaskValues* task) noexcept { return task != nullptr ? &task->hooks : nullptr; }

}  // namespace

// Paths are converted before the options are read, so a bad path is reported even when the options
// are bad too.
AddonResult<DiffFilesOperation::Arguments> DiffFilesOperation::read(napi_env env, Args<kArgs> args,
                                                                    TaskValues* task) noexcept {
  BD_TRY(paths, (paths_of<3>(env, args)));
  BD_TRY(settings, read_diff_options(env, args[3], hooks_of(task)));
  return Arguments{std::move(*paths), *settings};
}

// The bindings follow argument order: old, new, patch. Swapping two of them would still compile,
// since all three are strings.
CallStatus DiffFilesOperation::run(const Arguments& arguments, TaskControl* control) noexcept {
  const auto& [old_path, new_path, patch_path] = arguments.paths;
  return diff_files(old_path, new_path, patch_path, arguments.settings, control);
}

AddonResult<napi_value> DiffFilesOperation::result(napi_env env) noexcept { return make_undefined(env); }

// The fourth argument is still read although it gives no settings, because a task's hooks come
// from it.
AddonResult<ThreePaths::Arguments> ThreePaths::read(napi_env env, Args<kArgs> args, TaskValues* task) noexcept {
  BD_TRY(paths, (paths_of<3>(env, args)));
  BD_RETURN_IF_ERROR(read_no_options(env, args[3], hooks_of(task)));
  return Arguments{std::move(*paths)};
}

CallStatus PatchFilesOperation::run(const Arguments& arguments, TaskControl* control) noexcept {
  const auto& [old_path, new_path, patch_path] = arguments.paths;
  return patch_files(old_path, new_path, patch_path, control);
}

AddonResult<napi_value> PatchFilesOperation::result(napi_env env) noexcept { return make_undefined(env); }

// The answer and a failure travel separately: false is a successful outcome that result() hands to
// JavaScript, while an error never reaches result() as a value.
CallResult<bool> VerifyFilesOperation::run(const Arguments& arguments, TaskControl* control) noexcept {
  const auto& [old_path, new_path, patch_path] = arguments.paths;
  return verify_patch(old_path, new_path, patch_path, control);
}

AddonResult<napi_value> VerifyFilesOperation::result(napi_env env, bool matches) noexcept {
  return make_boolean(env, matches);
}

// The task is ignored because these queries take no options object from which hooks could be read.
template <std::size_t N>
AddonResult<typename PathQuery<N>::Arguments> PathQuery<N>::read(napi_env env, Args<kArgs> args,
                                                                 TaskValues* /*task*/) noexcept {
  BD_TRY(paths, (paths_of<N>(env, args)));
  return Arguments{std::move(*paths)};
}

// The definition of read() is in this file, so other files can link only against the sizes
// instantiated here. A query with two paths would need its own line.
template struct PathQuery<1>;
template struct PathQuery<3>;

CallResult<PatchInfo> PatchInfoQuery::run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
  return get_patch_info(arguments.paths[0]);
}

// JavaScript numbers are doubles, so a size is exact up to 2^53 (9007199254740992) and rounded
// beyond that.
AddonResult<napi_value> PatchInfoQuery::result(napi_env env, const PatchInfo& info) noexcept {
  return object_result(env, {{"size", static_cast<double>(info.size)}},
                       std::pair{std::string_view("compressed"), info.compressed});
}

CallResult<std::uint64_t> FileSizeQuery::run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
  return get_file_size(arguments.paths[0]);
}

AddonResult<napi_value> FileSizeQuery::result(napi_env env, std::uint64_t size) noexcept {
  return make_number(env, static_cast<double>(size));
}

// The status carries the whole answer: success becomes undefined, and a failure is the error
// itself.
CallStatus FileAccessQuery::run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
  return check_file_access(arguments.paths[0]);
}

AddonResult<napi_value> FileAccessQuery::result(napi_env env) noexcept { return make_undefined(env); }

// The control is unused, so nothing here can stop the query once it has begun.
CallResult<CompressionRatio> CompressionRatioQuery::run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
  const auto& [old_path, new_path, patch_path] = arguments.paths;
  return get_compression_ratio(old_path, new_path, patch_path);
}

// The three sizes are converted to double, while the ratio is passed on as computed by the query.
AddonResult<napi_value> CompressionRatioQuery::result(napi_env env, const CompressionRatio& ratio) noexcept {
  return object_result(env, {{"oldSize", static_cast<double>(ratio.old_size)},
                             {"newSize", static_cast<double>(ratio.new_size)},
                             {"patchSize", static_cast<double>(ratio.patch_size)},
                             {"ratio", ratio.ratio}});
}

CallResult<PatchDetails> PatchDetailsQuery::run(const Arguments& arguments, TaskControl* /*control*/) noexcept {
  return read_patch_info(arguments.paths[0]);
}

AddonResult<napi_value> PatchDetailsQuery::result(napi_env env, const PatchDetails& details) noexcept {
  return make_patch_details(env, details);
}

// The length limit is asked for here because it needs the environment, which run() does not have.
AddonResult<DiffBuffersOperation::Arguments> DiffBuffersOperation::read(napi_env env, Args<kArgs> args,
                                                                        TaskValues* task) noexcept {
  BD_TRY(inputs, read_buffers(env, args, "new data", task));
  BD_TRY(settings, read_diff_options(env, args[2], hooks_of(task)));
  return Arguments{{*inputs, max_buffer_length(env)}, *settings};
}

// max_size goes along so that the operation knows the largest result that result() could turn into
// a Buffer.
CallResult<ByteBuffer> DiffBuffersOperation::run(const Arguments& arguments, TaskControl* control) noexcept {
  return diff_bytes(arguments.inputs.old_data, arguments.inputs.other, arguments.settings, arguments.max_size, control);
}

// The bytes are moved out of the outcome, which is why the reference is not const; result() can be
// called only once for each outcome.
AddonResult<napi_value> DiffBuffersOperation::result(napi_env env, ByteBuffer& bytes) noexcept {
  return make_buffer(env, std::move(bytes));
}

// Same order as the diff form, but the options yield no settings to store, only hooks for a task.
AddonResult<PatchBuffersOperation::Arguments> PatchBuffersOperation::read(napi_env env, Args<kArgs> args,
                                                                          TaskValues* task) noexcept {
  BD_TRY(inputs, read_buffers(env, args, "patch data", task));
  BD_RETURN_IF_ERROR(read_no_options(env, args[2], hooks_of(task)));
  return Arguments{*inputs, max_buffer_length(env)};
}

// Here `other` holds the patch, not the new data as in a diff, and max_size concerns the rebuilt
// output.
CallResult<ByteBuffer> PatchBuffersOperation::run(const Arguments& arguments, TaskControl* control) noexcept {
  return patch_bytes(arguments.inputs.old_data, arguments.inputs.other, arguments.max_size, control);
}

AddonResult<napi_value> PatchBuffersOperation::result(napi_env env, ByteBuffer& bytes) noexcept {
  return make_buffer(env, std::move(bytes));
}

}  // namespace bindelta
