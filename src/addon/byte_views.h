// Bytes that cross between JavaScript and native code: the inputs of the
// in-memory functions (a Buffer, any TypedArray, a DataView or an
// ArrayBuffer, read in place) and the Buffers they return.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "addon/values.h"
#include "base/buffers.h"

namespace bindelta {

// The bytes `value` views, in place; InvalidArg "The <what> must be a
// Buffer, a TypedArray, a DataView or an ArrayBuffer" for anything else.
[[nodiscard]] AddonResult<std::span<const std::uint8_t>> read_bytes(napi_env env, napi_value value,
                                                                    std::string_view what) noexcept;

// The two inputs of diffBuffer (old and new data) or patchBuffer (old and
// patch data), read first to last.
struct ByteInputs {
  std::span<const std::uint8_t> old_data;
  std::span<const std::uint8_t> other;
};
[[nodiscard]] AddonResult<ByteInputs> read_byte_inputs(napi_env env, napi_value old_data, napi_value other,
                                                       std::string_view other_what) noexcept;

// A Buffer that takes over the bytes without copying them where the host
// allows it, and copies them where it does not.
[[nodiscard]] AddonResult<napi_value> make_buffer(napi_env env, ByteBuffer bytes) noexcept;

// buffer.constants.MAX_LENGTH of this host: the largest Buffer it can make.
[[nodiscard]] std::uint64_t max_buffer_length(napi_env env) noexcept;

}  // namespace bindelta
