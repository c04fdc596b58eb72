// Bytes that cross between JavaScript and native code: the inputs of the
// in-memory functions (a Buffer, any TypedArray, a DataView, an ArrayBuffer
// or a SharedArrayBuffer) and the Buffers they return.
//
// An input is checked when the call reads its arguments and taken only
// after everything that can run JavaScript (options, getters, Proxy traps,
// the host's module lookup): a getter that resizes, transfers or rewrites
// the memory then acts before its bytes are looked at. What the engines
// read can never change under them: a synchronous call reads memory only
// its own thread can touch in place, since no JavaScript runs until it
// returns; shared memory (which a Worker may write at any time) and the
// inputs of a promise task (which JavaScript may change while it runs) are
// copied into private memory when taken.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "addon/values.h"
#include "base/buffers.h"

namespace bindelta {

// The value to take the bytes of later: `value` itself, or a Uint8Array
// made over a bare SharedArrayBuffer. InvalidArg "The <what> must be a
// Buffer, a TypedArray, a DataView or an ArrayBuffer" for anything else.
[[nodiscard]] AddonResult<napi_value> check_bytes(napi_env env, napi_value value, std::string_view what) noexcept;

// How long the bytes of an input must stay as they were when taken.
enum class Keeping {
  this_call,      // until a synchronous call returns
  until_settled,  // while a promise task runs
};

// One input's bytes: viewed in place (`copy` null), or held in `copy`,
// which an operation may share to keep them alive past the call's end (a
// cancelled suffix sort left to end on its own).
struct ByteInput {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const ByteBuffer> copy;
};

// The bytes of a value check_bytes passed; "out of memory" when a copy
// cannot be had. Runs no JavaScript.
[[nodiscard]] AddonResult<ByteInput> take_bytes(napi_env env, napi_value checked, Keeping keeping) noexcept;

// A Buffer that takes over the bytes without copying them where the host
// allows it, and copies them where it does not.
[[nodiscard]] AddonResult<napi_value> make_buffer(napi_env env, ByteBuffer bytes) noexcept;

// buffer.constants.MAX_LENGTH of this host: the largest Buffer it can make.
[[nodiscard]] std::uint64_t max_buffer_length(napi_env env) noexcept;

}  // namespace bindelta
