// diff, patch, verifyPatch, readPatchInfo, diffBuffer and patchBuffer: the
// same operations as their synchronous twins, run on the host's worker pool
// and settled through a promise; the file and buffer forms also take an
// AbortSignal and a progress callback.
#pragma once

#include <node_api.h>

namespace bindelta {

napi_value diff_async(napi_env env, napi_callback_info info);
napi_value patch_async(napi_env env, napi_callback_info info);
napi_value verify_patch_async(napi_env env, napi_callback_info info);
napi_value read_patch_info_async(napi_env env, napi_callback_info info);
napi_value diff_buffer_async(napi_env env, napi_callback_info info);
napi_value patch_buffer_async(napi_env env, napi_callback_info info);

}  // namespace bindelta
