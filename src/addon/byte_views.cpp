/*
 * Turns JavaScript byte containers into spans that native code can read, and native buffers into
 * Buffers. Input passes through two steps: check_bytes accepts or refuses a value and may run
 * JavaScript, then take_bytes looks up its memory and decides between a view and a private copy.
 * Both steps find the value's type through one table of test and reader pairs. In the other
 * direction make_buffer hands over ownership where it can, and max_buffer_length tells how large a
 * result may be.
 */
#include "addon/byte_views.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace bindelta {
namespace {

// Node-API gives a typed array's length in elements, so the caller multiplies: a Float64Array of 3
// elements shows 24 bytes. The one-byte types fall to the default.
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

// The bytes a view shows, and whether a SharedArrayBuffer holds them.
struct Viewed {
  // Borrowed from the JavaScript value; the span keeps nothing alive.
  std::span<const std::uint8_t> bytes;
  bool shared = false;
};

// An empty input gives a default span, so whatever pointer the host reports for zero bytes is
// dropped.
std::span<const std::uint8_t> view(const void* data, std::size_t length) noexcept {
  if (length == 0) return {};
  return {static_cast<const std::uint8_t*>(data), length};
}

// The memory behind a view is an ArrayBuffer or a SharedArrayBuffer.
AddonResult<bool> is_shared(napi_env env, napi_value buffer) noexcept {
  bool plain = false;
  if (const napi_status status = napi_is_arraybuffer(env, buffer, &plain); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  return !plain;
}

// The data pointer already includes the view's byte offset, so adding the offset here would count
// it twice.
AddonResult<Viewed> typed_array_bytes(napi_env env, napi_value value) noexcept {
  napi_typedarray_type type = napi_uint8_array;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  std::size_t offset = 0;
  const napi_status status = napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  BD_TRY(shared, is_shared(env, buffer));
  return Viewed{view(data, length * element_size(type)), *shared};
}

// Unlike a typed array, a DataView reports its length in bytes, so nothing is multiplied.
AddonResult<Viewed> data_view_bytes(napi_env env, napi_value value) noexcept {
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  std::size_t offset = 0;
  const napi_status status = napi_get_dataview_info(env, value, &length, &data, &buffer, &offset);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  BD_TRY(shared, is_shared(env, buffer));
  return Viewed{view(data, length), *shared};
}

// Never shared: the table picks this reader only after napi_is_arraybuffer said yes, and that is
// false for a SharedArrayBuffer.
AddonResult<Viewed> array_buffer_bytes(napi_env env, napi_value value) noexcept {
  void* data = nullptr;
  std::size_t length = 0;
  const napi_status status = napi_get_arraybuffer_info(env, value, &data, &length);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  return Viewed{view(data, length), false};
}

using IsKind = napi_status (*)(napi_env, napi_value, bool*);
using ReadKind = AddonResult<Viewed> (*)(napi_env, napi_value) noexcept;

// The reader may be called only on a value its own test accepted.
struct ViewKind {
  IsKind is;
  ReadKind read;
};

// A Buffer is a Uint8Array, so it matches the first row. A bare SharedArrayBuffer matches none,
// which is why check_bytes wraps it in a view first. kind_of returns pointers into this table,
// valid for the life of the program.
constexpr ViewKind kViewKinds[] = {
    {napi_is_typedarray, typed_array_bytes},
    {napi_is_dataview, data_view_bytes},
    {napi_is_arraybuffer, array_buffer_bytes},
};

// The kind of view `value` is; null for none.
AddonResult<const ViewKind*> kind_of(napi_env env, napi_value value) noexcept {
  for (const ViewKind& kind : kViewKinds) {
    bool matches = false;
    if (const napi_status status = kind.is(env, value, &matches); status != napi_ok) {
      return std::unexpected(napi_failure(status, ""));
    }
    if (matches) return &kind;
  }
  return nullptr;
}

// Reading a property of the global object can run a getter, so this belongs to the checking step
// and not to take_bytes.
AddonResult<napi_value> global_named(napi_env env, const char* name) noexcept {
  napi_value global = nullptr;
  napi_value value = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_get_named_property(env, global, name, &value);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  return value;
}

// A Uint8Array over `value` when it is a SharedArrayBuffer of this realm,
// which Node-API cannot read directly; null otherwise. Runs JavaScript (the
// realm's constructors), so only while the arguments are checked; an object
// that merely claims to be one gets a view of other memory and is refused.
AddonResult<napi_value> view_of_shared(napi_env env, napi_value value) noexcept {
  napi_valuetype type = napi_undefined;
  // Primitives, and values whose type cannot be read, give null and not an error, so check_bytes
  // answers with its own message about the argument.
  if (const napi_status status = napi_typeof(env, value, &type); status != napi_ok || type != napi_object) {
    return nullptr;
  }
  BD_TRY(shared_class, global_named(env, "SharedArrayBuffer"));
  // instanceof looks only at the prototype chain, which a script can set on an ordinary object.
  // The comparison of the view's buffer with the value further down settles what it really is.
  bool is_shared_buffer = false;
  if (const napi_status status = napi_instanceof(env, value, *shared_class, &is_shared_buffer); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  if (!is_shared_buffer) return nullptr;
  BD_TRY(bytes_class, global_named(env, "Uint8Array"));
  napi_value made = nullptr;
  if (const napi_status status = napi_new_instance(env, *bytes_class, 1, &value, &made); status != napi_ok) {
    return std::unexpected(napi_failure(status, ""));
  }
  bool is_view = false;
  if (napi_is_typedarray(env, made, &is_view) != napi_ok || !is_view) return nullptr;
  napi_typedarray_type kind = napi_uint8_array;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value behind = nullptr;
  std::size_t offset = 0;
  bool same = false;
  if (napi_get_typedarray_info(env, made, &kind, &length, &data, &behind, &offset) != napi_ok ||
      napi_strict_equals(env, behind, value, &same) != napi_ok || !same) {
    return nullptr;
  }
  return made;
}

AddonResult<ByteInput> copied(std::span<const std::uint8_t> bytes) noexcept {
  ByteInput input;
  // Nothing is allocated for an empty input, so a null copy does not by itself mean that the bytes
  // are viewed in place.
  if (bytes.empty()) return input;
  std::shared_ptr<ByteBuffer> copy;
  // make_shared throws when memory runs out, and an exception leaving this noexcept function would
  // end the process. The pointer stays null instead and meets the same error as a failed reserve.
  try {
    copy = std::make_shared<ByteBuffer>();
  } catch (const std::bad_alloc&) {
  }
  if (copy == nullptr || !copy->reserve(bytes.size())) {
    return std::unexpected(AddonError(generic_failure(out_of_memory_error())));
  }
  // As for a file read whole: fewer faults while copying, and fewer
  // translation misses when the engines read it out of order.
  prefer_huge_pages(copy->data(), bytes.size());
  std::memcpy(copy->data(), bytes.data(), bytes.size());
  copy->commit(bytes.size());
  input.bytes = copy->bytes();
  // Moving the shared_ptr does not move the ByteBuffer it points to, so the span set just before
  // stays valid.
  input.copy = std::move(copy);
  return input;
}

// Runs when the host lets go of the external Buffer. The hint is the ByteBuffer that owns the
// data, so deleting it frees both.
void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) { delete static_cast<ByteBuffer*>(hint); }

}  // namespace

AddonResult<napi_value> check_bytes(napi_env env, napi_value value, std::string_view what) noexcept {
  BD_TRY(kind, kind_of(env, value));
  if (*kind != nullptr) return value;
  BD_TRY(shared_view, view_of_shared(env, value));
  if (*shared_view != nullptr) return *shared_view;
  AddonError error(status::kInvalidArg, CallError{joined_text("The ", what)});
  try {
    // Appending can run out of memory too; the error then goes out with the shorter reason, still
    // naming the argument.
    error.error.reason.append(" must be a Buffer, a TypedArray, a DataView or an ArrayBuffer");
  } catch (const std::bad_alloc&) {
  }
  return std::unexpected(std::move(error));
}

AddonResult<ByteInput> take_bytes(napi_env env, napi_value checked, Keeping keeping) noexcept {
  // The kind is looked up again because a napi_value does not carry the result of the earlier
  // check.
  BD_TRY(kind, kind_of(env, checked));
  if (*kind == nullptr) return std::unexpected(napi_failure(napi_invalid_arg, ""));
  BD_TRY(viewed, (*kind)->read(env, checked));
  // Only an unshared input of a synchronous call is viewed in place. A shared one is copied even
  // for this_call, and until_settled copies both sorts.
  if (keeping == Keeping::this_call && !viewed->shared) return ByteInput{viewed->bytes, {}};
  return copied(viewed->bytes);
}

AddonResult<napi_value> make_buffer(napi_env env, ByteBuffer bytes) noexcept {
  napi_value result = nullptr;
  const std::size_t size = bytes.size();
  if (size > 0) {
    // The external Buffer needs an owner that outlives this call, hence the heap object. If its
    // allocation fails, the move constructor never runs and bytes still holds the data for the
    // copy below.
    ByteBuffer* owned = new (std::nothrow) ByteBuffer(std::move(bytes));
    if (owned != nullptr) {
      const napi_status status = napi_create_external_buffer(env, size, owned->data(), free_bytes, owned, &result);
      if (status == napi_ok) return result;
      // Some hosts refuse external buffers. The data is moved back before the owner is deleted, so
      // the copy below has something to read.
      bytes = std::move(*owned);
      delete owned;
    }
  }
  void* copy = nullptr;
  // Reached for an empty result as well as after a failed handover. Both the original and the copy
  // are in memory until the return.
  const napi_status status = napi_create_buffer_copy(env, size, bytes.data(), &copy, &result);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create a Buffer"));
  return result;
}

std::uint64_t max_buffer_length(napi_env env) noexcept {
  // Node 18 and 20 before process.getBuiltinModule make Buffers of at most
  // 2^32 bytes on 64-bit machines.
  constexpr std::uint64_t kOlderHosts = std::uint64_t{1} << 32;
  const AddonResult<napi_value> module = builtin_module(env, "buffer", "Failed to load the buffer module");
  napi_value constants = nullptr;
  napi_value length = nullptr;
  if (!module || *module == nullptr || napi_get_named_property(env, *module, "constants", &constants) != napi_ok ||
      napi_get_named_property(env, constants, "MAX_LENGTH", &length) != napi_ok) {
    // A failed property read can leave a JavaScript exception pending, which would make later
    // Node-API calls fail or surface in the caller's script. It is cleared because the fallback
    // value answers the question.
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
    return kOlderHosts;
  }
  double value = 0;
  // Written as a negation so that NaN is refused too: NaN < 1 is false and would let it through to
  // the cast, which is undefined for NaN and for negative values.
  if (napi_get_value_double(env, length, &value) != napi_ok || !(value >= 1)) return kOlderHosts;
  return static_cast<std::uint64_t>(value);
}

}  // namespace bindelta
