// diff, patch, verifyPatch and readPatchInfo: the same operations as their
// synchronous twins, run on the host's worker pool and settled through a promise.
#pragma once

#include <node_api.h>

namespace bindelta {

napi_value diff_async(napi_env env, napi_callback_info info);
napi_value patch_async(napi_env env, napi_callback_info info);
napi_value verify_patch_async(napi_env env, napi_callback_info info);
napi_value read_patch_info_async(napi_env env, napi_callback_info info);

}  // namespace bindelta
