#include "addon/byte_views.h"

#include <new>
#include <utility>

namespace bindelta {
namespace {

std::size_t element_size(napi_typedarray_type type) noexcept {
  switch (type) {
    case napi_int16_array:
    case napi_uint16_array: return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array: return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array: return 8;
    default: return 1;
  }
}

std::span<const std::uint8_t> view(const void* data, std::size_t length) noexcept {
  if (length == 0) return {};
  return {static_cast<const std::uint8_t*>(data), length};
}

AddonResult<std::span<const std::uint8_t>> typed_array_bytes(napi_env env, napi_value value) noexcept {
  napi_typedarray_type type = napi_uint8_array;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  std::size_t offset = 0;
  const napi_status status = napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  return view(data, length * element_size(type));
}

AddonResult<std::span<const std::uint8_t>> data_view_bytes(napi_env env, napi_value value) noexcept {
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  std::size_t offset = 0;
  const napi_status status = napi_get_dataview_info(env, value, &length, &data, &buffer, &offset);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  return view(data, length);
}

AddonResult<std::span<const std::uint8_t>> array_buffer_bytes(napi_env env, napi_value value) noexcept {
  void* data = nullptr;
  std::size_t length = 0;
  const napi_status status = napi_get_arraybuffer_info(env, value, &data, &length);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  return view(data, length);
}

using IsKind = napi_status (*)(napi_env, napi_value, bool*);
using ReadKind = AddonResult<std::span<const std::uint8_t>> (*)(napi_env, napi_value) noexcept;

struct ViewKind {
  IsKind is;
  ReadKind read;
};

constexpr ViewKind kViewKinds[] = {
    {napi_is_typedarray, typed_array_bytes},
    {napi_is_dataview, data_view_bytes},
    {napi_is_arraybuffer, array_buffer_bytes},
};

void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) { delete static_cast<ByteBuffer*>(hint); }

}  // namespace

AddonResult<std::span<const std::uint8_t>> read_bytes(napi_env env, napi_value value, std::string_view what) noexcept {
  for (const ViewKind& kind : kViewKinds) {
    bool matches = false;
    if (const napi_status status = kind.is(env, value, &matches); status != napi_ok) {
      return std::unexpected(napi_failure(status, ""));
    }
    if (matches) return kind.read(env, value);
  }
  AddonError error(status::kInvalidArg, CallError{joined_text("The ", what)});
  try {
    error.error.reason.append(" must be a Buffer, a TypedArray, a DataView or an ArrayBuffer");
  } catch (const std::bad_alloc&) {
  }
  return std::unexpected(std::move(error));
}

AddonResult<ByteInputs> read_byte_inputs(napi_env env, napi_value old_data, napi_value other,
                                         std::string_view other_what) noexcept {
  BD_TRY(old_bytes, read_bytes(env, old_data, "old data"));
  BD_TRY(other_bytes, read_bytes(env, other, other_what));
  return ByteInputs{*old_bytes, *other_bytes};
}

AddonResult<napi_value> make_buffer(napi_env env, ByteBuffer bytes) noexcept {
  napi_value result = nullptr;
  const std::size_t size = bytes.size();
  if (size > 0) {
    ByteBuffer* owned = new (std::nothrow) ByteBuffer(std::move(bytes));
    if (owned != nullptr) {
      const napi_status status = napi_create_external_buffer(env, size, owned->data(), free_bytes, owned, &result);
      if (status == napi_ok) return result;
      bytes = std::move(*owned);
      delete owned;
    }
  }
  void* copy = nullptr;
  const napi_status status = napi_create_buffer_copy(env, size, bytes.data(), &copy, &result);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create a Buffer"));
  return result;
}

std::uint64_t max_buffer_length(napi_env env) noexcept {
  // Node 18 and 20 before process.getBuiltinModule make Buffers of at most
  // 2^32 bytes on 64-bit machines.
  constexpr std::uint64_t kOlderHosts = std::uint64_t{1} << 32;
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value get_module = nullptr;
  napi_value name = nullptr;
  napi_value module = nullptr;
  napi_value constants = nullptr;
  napi_value length = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "getBuiltinModule", &get_module) != napi_ok ||
      napi_typeof(env, get_module, &type) != napi_ok || type != napi_function ||
      napi_create_string_utf8(env, "buffer", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_call_function(env, process, get_module, 1, &name, &module) != napi_ok ||
      napi_get_named_property(env, module, "constants", &constants) != napi_ok ||
      napi_get_named_property(env, constants, "MAX_LENGTH", &length) != napi_ok) {
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
    return kOlderHosts;
  }
  double value = 0;
  if (napi_get_value_double(env, length, &value) != napi_ok || !(value >= 1)) return kOlderHosts;
  return static_cast<std::uint64_t>(value);
}

}  // namespace bindelta
