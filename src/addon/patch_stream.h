// createPatchStream(oldPath, newPath, options): a stream.Writable that
// applies the patch written into it as it arrives (operations/patch_arriving).
//
// Its native half, a patch session: a worker thread of its own runs the
// operation, reading the bytes from a PieceQueue, so that a patch that
// arrives slowly holds no thread of the host's worker pool; each write is
// done when the queue has room (backpressure). The session is a task of
// its environment (environment.h): its signal and the environment's end
// cancel it, and the ticker reports its progress. Its JavaScript half
// (patch_stream.js) is the Writable. The worker tells the JavaScript
// thread of room and of its end through a thread-safe function, whose
// finalizer frees the session once the worker has ended; an environment
// that goes away first cancels the worker and waits for it in a cleanup
// hook, which runs before the thread-safe function goes.
#pragma once

#include <node_api.h>

namespace bindelta {

// The export: reads the paths and the options (`signal`, `onProgress`),
// starts the session and returns its Writable; throws as patch does for
// a bad argument.
napi_value create_patch_stream(napi_env env, napi_callback_info info) noexcept;

}  // namespace bindelta
