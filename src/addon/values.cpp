/*
 * Turns JavaScript values into native strings and paths, native results into JavaScript values,
 * and failures into JavaScript errors. A failed Node-API call becomes an AddonError with the
 * mapped status and a message, or with the exception that was thrown; it travels back through the
 * results until error_to_value or throw_call_error makes an Error of it. A value that is no string
 * is described in the message, objects by JSON.stringify under a guard that stops at a cycle, a
 * BigInt or a revoked Proxy. Several calls can run JavaScript, so a pending exception is taken,
 * cleared or left for throw_call_error.
 */
#include "addon/values.h"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

namespace bindelta {
namespace {

// Ends both string conversion messages.
constexpr std::string_view kNativeStringPhrase = "a native UTF-8 string";
constexpr std::string_view kBooleanFailed = "Failed to convert a native boolean into a JavaScript value";
constexpr std::string_view kNumberFailed = "Failed to convert a native double into a JavaScript value";
constexpr std::string_view kGlobalFailed = "Failed to get the global object";
constexpr std::string_view kNamedPropertyFailed = "Failed to read a named property";

// Indexed by the status number itself, so the order must follow Node-API's numbering: entry 3 is
// StringExpected. The 23 entries cover 0 to 22, and map_status leaves 1 to 22 unchanged; the 1024
// it gives for the rest lies outside, and status_name answers Unknown for it.
constexpr std::array<std::string_view, 23> kStatusNames = {"Ok",
                                                           "InvalidArg",
                                                           "ObjectExpected",
                                                           "StringExpected",
                                                           "NameExpected",
                                                           "FunctionExpected",
                                                           "NumberExpected",
                                                           "BooleanExpected",
                                                           "ArrayExpected",
                                                           "GenericFailure",
                                                           "PendingException",
                                                           "Cancelled",
                                                           "EscapeCalledTwice",
                                                           "HandleScopeMismatch",
                                                           "CallbackScopeMismatch",
                                                           "QueueFull",
                                                           "Closing",
                                                           "BigintExpected",
                                                           "DateExpected",
                                                           "ArrayBufferExpected",
                                                           "DetachableArraybufferExpected",
                                                           "WouldDeadlock",
                                                           "NoExternalBuffersAllowed"};

// Joins the parts inside one try, which lets the noexcept functions here build text without
// letting bad_alloc out. The describe functions use it for that alone: they pass kOk, which they
// never read, and keep just the reason.
AddonError failure(std::int32_t status, std::initializer_list<std::string_view> parts) noexcept {
  AddonError error(status, CallError{});
  try {
    for (std::string_view part : parts) error.error.reason.append(part);
  } catch (const std::bad_alloc&) {
    error.error.reason.clear();
  }
  return error;
}

// A BigInt has no case of its own and comes out as Unknown.
std::string_view type_name(napi_valuetype type) noexcept {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

// The two calls that copy a string out: its length, then its bytes. A
// failed call's status is handed to `on_failure` with the step it failed in
// (first: the length), whose result is the error.
template <class OnFailure>
AddonResult<std::string> copy_utf8(napi_env env, napi_value value, OnFailure on_failure) noexcept {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return std::unexpected(on_failure(status, true));
  std::string text;
  try {
    // The host writes a terminating NUL and needs room for it in the buffer, but leaves it out of
    // the length it reports: for é the length is 2, the buffer 3 and written 2, so the resize
    // below drops the NUL.
    text.assign(length + 1, '\0');
  } catch (const std::bad_alloc&) {
    return std::unexpected(generic_failure(out_of_memory_error()));
  }
  std::size_t written = 0;
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &written);
  if (status != napi_ok) return std::unexpected(on_failure(status, false));
  text.resize(std::min(written, length + 1));
  return text;
}

// Reads a value already known to be a string; failures carry the failed
// call's status and an empty reason.
AddonResult<std::string> read_utf8(napi_env env, napi_value value) noexcept {
  return copy_utf8(env, value, [](napi_status status, bool) { return AddonError(napi_failure(status, "")); });
}

AddonResult<std::string> describe_primitive(napi_env env, napi_value value, std::string_view name) noexcept {
  napi_value coerced = nullptr;
  const napi_status status = napi_coerce_to_string(env, value, &coerced);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  auto text = read_utf8(env, coerced);
  if (!text) return text;
  return failure(status::kOk, {name, " ", *text, " "}).error.reason;
}

// Node-API calls that can run JavaScript refuse to start while an exception is pending, so a
// failure that is to be ignored must also be cleared.
void clear_pending_exception(napi_env env) noexcept {
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
}

// An Error derived from a thrown value that is not an Error object.
napi_value error_from_thrown(napi_env env, std::int32_t status, napi_value thrown) noexcept {
  napi_value message = nullptr;
  napi_value code = nullptr;
  napi_value error = nullptr;
  // Coercion can itself throw, for a Symbol or an object whose toString throws; that second
  // exception is dropped and the Error gets an empty message.
  if (napi_coerce_to_string(env, thrown, &message) != napi_ok) {
    clear_pending_exception(env);
    if (napi_create_string_utf8(env, "", 0, &message) != napi_ok) return nullptr;
  }
  const std::string_view name = status_name(status);
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return nullptr;
  if (napi_create_error(env, code, message, &error) != napi_ok) return nullptr;
  return error;
}

// Descriptions longer than this many characters are cut, and "…" ends them.
constexpr std::size_t kDescriptionCharacters = 256;
constexpr std::string_view kEllipsis = "\u2026";
// What JSON.stringify cannot make a text of, for the short description the
// conversion error then carries.
constexpr std::string_view kCircular = "Object (circular structure)";
constexpr std::string_view kHoldsBigInt = "Object (holds a BigInt)";
constexpr std::string_view kRevokedProxy = "Object (revoked Proxy)";
// The engine's words for a revoked Proxy met where the replacer cannot see
// it first (a property lookup on it).
constexpr std::string_view kRevokedProxyMessage = "proxy that has been revoked";

// The first kDescriptionCharacters characters of `text`, then "…".
std::string shortened(std::string text) noexcept {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The cut falls on the first byte of the 257th character, so no character is split: 300 times
    // é, 600 bytes, keeps bytes 0 to 511 and gains the ellipsis, while exactly 256 characters pass
    // unchanged.
    if (starts_character && characters++ == kDescriptionCharacters) {
      text.resize(i);
      return failure(status::kOk, {text, kEllipsis}).error.reason;
    }
  }
  return text;
}

// The replacer that JSON.stringify calls for every value it is about to
// write: it hands each value back unchanged, so the text is what stringify
// alone makes, but first stops the walk, by throwing `sentinel`, at a value
// stringify would fail on in its own way.
class DescriptionGuard {
 public:
  // Plain handles suffice for the sentinel and isArray, as the guard lives no longer than the
  // describe_object call that made them. The objects on the path are held by reference because
  // each replacer call has a handle scope of its own.
  DescriptionGuard(napi_env env, napi_value sentinel, napi_value is_array) noexcept
      : env_(env), sentinel_(sentinel), is_array_(is_array) {}
  DescriptionGuard(const DescriptionGuard&) = delete;
  DescriptionGuard& operator=(const DescriptionGuard&) = delete;
  ~DescriptionGuard() {
    for (napi_ref reference : path_) napi_delete_reference(env_, reference);
  }

  [[nodiscard]] std::string_view stopped_on() const noexcept { return stopped_on_; }
  [[nodiscard]] napi_value sentinel() const noexcept { return sentinel_; }

  static napi_value replace(napi_env env, napi_callback_info info) noexcept {
    std::array<napi_value, 2> argv{};
    std::size_t argc = argv.size();
    napi_value holder = nullptr;
    void* data = nullptr;
    if (napi_get_cb_info(env, info, &argc, argv.data(), &holder, &data) != napi_ok) return nullptr;
    auto* guard = static_cast<DescriptionGuard*>(data);
    if (const std::string_view reason = guard->check(holder, argv[1]); !reason.empty()) {
      // The reason is stored before the throw, for description_after_exception to read once
      // stringify has given up.
      guard->stopped_on_ = reason;
      // The sentinel is an object made for this one description, so identity tells the guard's own
      // stop from whatever the described object's code may throw.
      napi_throw(env, guard->sentinel_);
      return nullptr;
    }
    return argv[1];
  }

 private:
  // Why `value`, about to be written inside `holder`, cannot be; empty when
  // it can.
  std::string_view check(napi_value holder, napi_value value) noexcept {
    // An object's toJSON has run before the replacer is called, so the value judged here is the
    // one stringify will write: a BigInt whose toJSON returns a string arrives as a string and
    // passes.
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env_, value, &type) != napi_ok) return {};
    if (type == napi_bigint) return kHoldsBigInt;
    if (type != napi_object) return {};
    if (is_revoked_proxy(value)) return kRevokedProxy;
    // Closing finished objects first keeps a shared one from looking like a cycle. In {a: s, b: s}
    // the path is root, s after a; at b the holder is root, so s is removed and passes again. With
    // o.self = o, the value is still on the path when self is reached, which is circular.
    leave_to(holder);
    if (on_path(value)) return kCircular;
    napi_ref reference = nullptr;
    if (napi_create_reference(env_, value, 1, &reference) == napi_ok) {
      try {
        path_.push_back(reference);
      } catch (const std::bad_alloc&) {
        napi_delete_reference(env_, reference);
      }
    }
    return {};
  }

  // Array.isArray runs no code of the object's own, and throws only for a
  // revoked Proxy.
  bool is_revoked_proxy(napi_value value) noexcept {
    napi_value result = nullptr;
    // The call is made for its failure, not for its answer; the exception is cleared so that the
    // replacer can go on to throw the sentinel.
    if (napi_call_function(env_, is_array_, is_array_, 1, &value, &result) == napi_ok) return false;
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env_, &ignored);
    return true;
  }

  // Stringify writes depth first: the holder of a value is the last object
  // on the path that is still open, so the objects after it are done.
  void leave_to(napi_value holder) noexcept {
    // The first value comes with a wrapper object that stringify makes as its holder; the path is
    // empty then and the loop does nothing. Later, with A, B and C open and A as the holder, C and
    // B are released and A stays.
    while (!path_.empty() && !is_same(path_.back(), holder)) {
      napi_delete_reference(env_, path_.back());
      path_.pop_back();
    }
  }

  bool on_path(napi_value value) noexcept {
    for (napi_ref reference : path_) {
      if (is_same(reference, value)) return true;
    }
    return false;
  }

  bool is_same(napi_ref reference, napi_value value) noexcept {
    napi_value held = nullptr;
    bool same = false;
    return napi_get_reference_value(env_, reference, &held) == napi_ok && held != nullptr &&
           napi_strict_equals(env_, held, value, &same) == napi_ok && same;
  }

  napi_env env_;
  napi_value sentinel_;
  napi_value is_array_;
  std::vector<napi_ref> path_;  // the objects being written, outermost first
  std::string_view stopped_on_;
};

bool is_revoked_proxy_error(napi_env env, napi_value exception) noexcept {
  napi_value message = nullptr;
  if (napi_get_named_property(env, exception, "message", &message) != napi_ok) return false;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, message, &type) != napi_ok || type != napi_string) return false;
  auto text = read_utf8(env, message);
  return text && text->find(kRevokedProxyMessage) != std::string::npos;
}

// The exception of JSON.stringify: the guard's own stop, or an engine
// failure on a revoked Proxy, becomes a short description; any other
// exception, one the object's own code threw, fails the call as it is.
AddonResult<std::string> description_after_exception(napi_env env, const DescriptionGuard& guard) noexcept {
  napi_value exception = nullptr;
  napi_get_and_clear_last_exception(env, &exception);
  bool is_sentinel = false;
  if (napi_strict_equals(env, exception, guard.sentinel(), &is_sentinel) == napi_ok && is_sentinel) {
    return std::string(guard.stopped_on());
  }
  bool is_error = false;
  if (napi_is_error(env, exception, &is_error) != napi_ok || !is_error) {
    // A thrown 42 becomes an Error with the message 42 and the code GenericFailure, since the
    // caller is to receive an Error.
    exception = error_from_thrown(env, status::kGenericFailure, exception);
  } else if (is_revoked_proxy_error(env, exception)) {
    return std::string(kRevokedProxy);
  }
  // Should the exception not be held, the Error made from this record
  // still fails the call.
  return std::unexpected(AddonError(CallError{}, CaughtException(env, exception)));
}

AddonResult<std::string> describe_object(napi_env env, napi_value value) noexcept {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value array = nullptr;
  napi_value is_array = nullptr;
  napi_value sentinel = nullptr;
  napi_value replacer = nullptr;
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status != napi_ok) return std::unexpected(napi_failure(status, kGlobalFailed));
  // Each row looks up a property on a handle that napi_get_global or an earlier row filled in, so
  // the rows depend on their order. Pointers are used because json and array are still null when
  // the list is built.
  for (auto [object, name, property] :
       {std::tuple{&global, "JSON", &json}, std::tuple{&json, "stringify", &stringify},
        std::tuple{&global, "Array", &array}, std::tuple{&array, "isArray", &is_array}}) {
    status = napi_get_named_property(env, *object, name, property);
    if (status != napi_ok) return std::unexpected(napi_failure(status, kNamedPropertyFailed));
  }
  status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get undefined value failed"));
  status = napi_create_object(env, &sentinel);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create napi Object"));
  // The replacer gets only the guard's address, so the guard has to stay in place until stringify
  // has returned.
  DescriptionGuard guard(env, sentinel, is_array);
  status = napi_create_function(env, "replacer", NAPI_AUTO_LENGTH, DescriptionGuard::replace, &guard, &replacer);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create napi Function"));
  std::array<napi_value, 2> arguments = {value, replacer};
  status = napi_call_function(env, undefined, stringify, arguments.size(), arguments.data(), &result);
  if (status == napi_pending_exception) return description_after_exception(env, guard);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Call Function failed"));
  // stringify answers undefined when the object's toJSON does, and that is no string:
  // value_to_string then fails with Undefined as the description, and this error becomes the one
  // of the outer conversion.
  auto text = value_to_string(env, result);
  if (!text) return text;
  return failure(status::kOk, {"Object ", *text}).error.reason;
}

AddonResult<std::string> describe_function(napi_env env, napi_value value) noexcept {
  napi_value name_value = nullptr;
  const napi_status status = napi_get_named_property(env, value, "name", &name_value);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get function name failed"));
  auto name = value_to_string(env, name_value);
  if (!name) return name;
  // A function f gives function f(..) and one without a name function anonymous(..), each with a
  // space after it. A name replaced by a non-string has already failed above.
  return failure(status::kOk, {"function ", name->empty() ? "anonymous" : *name, "(..) "}).error.reason;
}

AddonResult<std::string> describe_value(napi_env env, napi_value value) noexcept {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(napi_failure(status, ""));
  switch (type) {
    case napi_boolean:
    case napi_number: return describe_primitive(env, value, type_name(type));
    case napi_object: return describe_object(env, value);
    case napi_function: return describe_function(env, value);
    // A Symbol is named by type alone, as coercing it to a string would throw; undefined and null
    // need no more than their type.
    default: return std::string(type_name(type));
  }
}

AddonResult<napi_value> made(napi_status status, napi_value value, std::string_view reason) noexcept {
  if (status != napi_ok) return std::unexpected(napi_failure(status, reason));
  return value;
}

}  // namespace

// The value is held in a box, an object whose own `value` it is: a thrown
// value may be a primitive (42, a string, undefined), which older hosts
// cannot hold by reference.
CaughtException::CaughtException(napi_env env, napi_value value) noexcept : env_(env) {
  napi_value box = nullptr;
  // Defining the property puts it on the box itself, where a plain assignment could meet a setter
  // on Object.prototype.
  const napi_property_descriptor held{"value", nullptr, nullptr, nullptr, nullptr, value, napi_default, nullptr};
  if (value == nullptr || napi_create_object(env, &box) != napi_ok ||
      napi_define_properties(env, box, 1, &held) != napi_ok ||
      napi_create_reference(env, box, 1, &reference_) != napi_ok) {
    reference_ = nullptr;
  }
}

CaughtException& CaughtException::operator=(CaughtException&& other) noexcept {
  // Moving onto itself must not release the only reference. Otherwise the reference held so far is
  // deleted first, and the source is left empty so that only one record deletes the new one.
  if (this != &other) {
    release();
    env_ = other.env_;
    reference_ = std::exchange(other.reference_, nullptr);
  }
  return *this;
}

// Gives the value out once: the reference is gone afterwards, whether or not the value could be
// read, and a second call returns null. The handle returned keeps the value alive for the current
// handle scope.
napi_value CaughtException::take() noexcept {
  if (reference_ == nullptr) return nullptr;
  napi_value box = nullptr;
  napi_value value = nullptr;
  if (napi_get_reference_value(env_, reference_, &box) != napi_ok || box == nullptr ||
      napi_get_named_property(env_, box, "value", &value) != napi_ok) {
    value = nullptr;
  }
  release();
  return value;
}

void CaughtException::release() noexcept {
  if (reference_ == nullptr) return;
  uint32_t count = 0;
  napi_reference_unref(env_, reference_, &count);
  napi_delete_reference(env_, reference_);
  reference_ = nullptr;
}

std::string_view status_name(std::int32_t status) noexcept {
  // The number is checked before it is used as an index: 1024 and negative values are named
  // Unknown.
  if (status < 0 || status >= static_cast<std::int32_t>(kStatusNames.size())) return "Unknown";
  return kStatusNames[static_cast<std::size_t>(status)];
}

// The status is mapped on the way in, so a failure reported with napi_ok would be kept as 1024,
// not as success.
AddonError napi_failure(napi_status status, std::string_view reason) noexcept {
  return failure(map_status(static_cast<std::int32_t>(status)), {reason});
}

AddonResult<std::string> value_to_string(napi_env env, napi_value value) noexcept {
  // The description is made only after a read has failed, so a real string costs just the two
  // reads. For the number 42 the first read fails with status 3, and the message shows Number 42
  // between its backquotes.
  return copy_utf8(env, value, [&](napi_status status, bool first) -> AddonError {
    auto description = describe_value(env, value);
    // Describing can run the object's own code, such as toJSON; if that throws, its exception
    // replaces the conversion error.
    if (!description) return std::move(description.error());
    const std::string_view lead = first ? "Failed to convert JavaScript value `" : "Failed to convert napi `";
    return failure(map_status(status), {lead, shortened(std::move(*description)), "` into ", kNativeStringPhrase});
  });
}

namespace {

// The exception pending after a call into JavaScript failed, to fail the
// conversion with as it was thrown.
AddonError pending_exception(napi_env env) noexcept {
  napi_value exception = nullptr;
  napi_get_and_clear_last_exception(env, &exception);
  return AddonError(CallError{}, CaughtException(env, exception));
}

// The bytes of a Uint8Array (a Buffer among them), as fs takes them; null
// for any other value.
AddonResult<std::optional<std::string>> uint8_bytes(napi_env env, napi_value value) noexcept {
  bool is_typed = false;
  if (napi_is_typedarray(env, value, &is_typed) != napi_ok || !is_typed) return std::nullopt;
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  // data already points at the first byte of the view, so the byte offset is not asked for, and
  // for a Uint8Array the length in elements is the length in bytes.
  const napi_status status = napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to read a Buffer"));
  if (type != napi_uint8_array) return std::nullopt;
  // The bytes are copied as they are: they need not be valid UTF-8, and later changes to the view
  // do not reach the copy.
  std::string bytes;
  try {
    if (length != 0) bytes.assign(static_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(generic_failure(out_of_memory_error()));
  }
  return bytes;
}

// Whether `value` is a URL of this realm's URL class; false where there
// is none, or where asking throws (a Proxy's trap, a revoked Proxy): the
// conversion then fails, or throws, as for any other object.
bool is_url(napi_env env, napi_value value) noexcept {
  napi_value global = nullptr;
  napi_value url_class = nullptr;
  napi_valuetype type = napi_undefined;
  // instanceof throws when its right side is no function, so a missing URL global ends here with
  // false.
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "URL", &url_class) != napi_ok ||
      napi_typeof(env, url_class, &type) != napi_ok || type != napi_function) {
    return false;
  }
  bool is_instance = false;
  if (napi_instanceof(env, value, url_class, &is_instance) == napi_ok) return is_instance;
  clear_pending_exception(env);
  return false;
}

constexpr std::string_view kUrlPathNeedsNewerNode = "A file: URL path needs Node.js 20.16 or later";

// url.fileURLToPath(value), as fs itself converts a URL.
AddonResult<std::string> file_url_path(napi_env env, napi_value value) noexcept {
  BD_TRY(url_module, builtin_module(env, "url", "Failed to convert a file URL"));
  if (*url_module == nullptr) {
    return std::unexpected(AddonError(status::kInvalidArg, CallError{std::string(kUrlPathNeedsNewerNode)}));
  }
  napi_value to_path = nullptr;
  napi_value path = nullptr;
  napi_status status = napi_get_named_property(env, *url_module, "fileURLToPath", &to_path);
  if (status == napi_ok) status = napi_call_function(env, *url_module, to_path, 1, &value, &path);
  // fileURLToPath throws for a URL it cannot turn into a path, one of another scheme for example;
  // the caller gets that exception itself, not a message made here.
  if (status == napi_pending_exception) return std::unexpected(pending_exception(env));
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to convert a file URL"));
  return read_utf8(env, path);
}

}  // namespace

// There are three outcomes: the module, a null handle where the host has no getBuiltinModule, or
// an error. Callers must test for null before using the result; an exception thrown by the lookup
// call is carried in the error.
AddonResult<napi_value> builtin_module(napi_env env, const char* name, std::string_view load_failure) noexcept {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value get_module = nullptr;
  napi_value name_value = nullptr;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "getBuiltinModule", &get_module) != napi_ok ||
      napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &name_value) != napi_ok) {
    return std::unexpected(napi_failure(napi_generic_failure, kNamedPropertyFailed));
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, get_module, &type) != napi_ok || type != napi_function) return nullptr;
  napi_value module = nullptr;
  const napi_status status = napi_call_function(env, process, get_module, 1, &name_value, &module);
  if (status == napi_pending_exception) return std::unexpected(pending_exception(env));
  if (status != napi_ok) return std::unexpected(napi_failure(status, load_failure));
  return module;
}

// Non-objects go straight to value_to_string, which reads a string and describes anything else in
// its error. Objects are tried as bytes, then as a URL, and what is neither fails with its
// description.
AddonResult<std::string> value_to_path(napi_env env, napi_value value) noexcept {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return value_to_string(env, value);
  BD_TRY(bytes, uint8_bytes(env, value));
  // An empty Buffer yields a string that is present but empty, so it counts as bytes and does not
  // fall through to the URL test.
  if (*bytes) return std::move(**bytes);
  if (is_url(env, value)) return file_url_path(env, value);
  return value_to_string(env, value);
}

AddonResult<napi_value> make_undefined(napi_env env) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_get_undefined(env, &value);
  return made(status, value, "Failed to create napi undefined value");
}

AddonResult<napi_value> make_boolean(napi_env env, bool flag) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_get_boolean(env, flag, &value);
  return made(status, value, kBooleanFailed);
}

// Whole numbers are exact in a double up to 2^53 and may be rounded beyond, which matters for
// counts cast from 64 bits.
AddonResult<napi_value> make_number(napi_env env, double number) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_create_double(env, number, &value);
  return made(status, value, kNumberFailed);
}

AddonResult<napi_value> make_object(napi_env env) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_create_object(env, &value);
  return made(status, value, "Failed to create napi Object");
}

AddonResult<napi_value> make_null(napi_env env) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_get_null(env, &value);
  return made(status, value, "Failed to create napi null value");
}

AddonResult<napi_value> make_string(napi_env env, std::string_view text) noexcept {
  napi_value value = nullptr;
  const napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &value);
  return made(status, value, "Failed to create napi string value");
}

// The read may run a getter. If that throws, the error has status 10 and the exception stays
// pending, which throw_call_error counts on.
AddonResult<napi_value> named_property(napi_env env, napi_value object, const char* name) noexcept {
  napi_value value = nullptr;
  if (const napi_status status = napi_get_named_property(env, object, name, &value); status != napi_ok) {
    return std::unexpected(napi_failure(status, "Failed to read a named property"));
  }
  return value;
}

AddonStatus set_property(napi_env env, napi_value object, std::string_view key, napi_value value) noexcept {
  napi_value key_value = nullptr;
  napi_status status = napi_create_string_utf8(env, key.data(), key.size(), &key_value);
  if (status != napi_ok) {
    return std::unexpected(failure(map_status(status), {"Failed to create property key with `", key, "`"}));
  }
  status = napi_set_property(env, object, key_value, value);
  if (status != napi_ok) {
    return std::unexpected(failure(map_status(status), {"Failed to set property with field `", key, "`"}));
  }
  return {};
}

namespace {

// errno as libuv numbers it (on Linux the negated errno, so that
// util.getSystemErrorName names it), the call's name and its path, as on
// Node's own fs errors. Best effort: the Error stands without them.
void add_system_call_details(napi_env env, napi_value error, const CallError& failure) noexcept {
  if (failure.syscall.empty()) return;
  if (auto number = make_number(env, node_errno(failure.os_error))) {
    (void)set_property(env, error, "errno", *number);
  }
  if (auto syscall = make_string(env, failure.syscall)) (void)set_property(env, error, "syscall", *syscall);
  if (failure.path.empty()) return;
  if (auto path = make_string(env, failure.path)) (void)set_property(env, error, "path", *path);
}

napi_value plain_error(napi_env env, std::string_view code_text, std::string_view reason) noexcept {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, code_text.data(), code_text.size(), &code) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, reason.data(), reason.size(), &message) != napi_ok) return nullptr;
  if (napi_create_error(env, code, message, &value) != napi_ok) return nullptr;
  return value;
}

}  // namespace

void add_reason(napi_env env, napi_value error, IoErrorKind kind) noexcept {
  const std::string_view name = failure_reason_name(kind);
  if (name.empty()) return;
  if (auto reason = make_string(env, name)) (void)set_property(env, error, "reason", *reason);
}

napi_value abort_error(napi_env env, napi_value cause) noexcept {
  // A new Error has the name Error; it is overwritten below so that code testing for AbortError
  // recognises it, and code carries ABORT_ERR as well.
  napi_value value = plain_error(env, "ABORT_ERR", texts::kAborted);
  if (value == nullptr) return nullptr;
  if (auto name = make_string(env, "AbortError")) (void)set_property(env, value, "name", *name);
  add_reason(env, value, IoErrorKind::cancelled);
  // cause is a handle: a null one means no reason was at hand, while a JavaScript undefined or
  // null has a handle and is set.
  if (cause != nullptr) (void)set_property(env, value, "cause", cause);
  return value;
}

napi_value error_to_value(napi_env env, AddonError error) noexcept {
  // A caught exception goes first and returns as the same object, with its own class, stack and
  // properties. One that is no Error, or can no longer be read, falls through to an Error built
  // from the record.
  if (error.caught.holds()) {
    napi_value thrown = error.caught.take();
    bool is_error = false;
    if (thrown != nullptr && napi_is_error(env, thrown, &is_error) == napi_ok && is_error) return thrown;
  }
  if (error.error.cancelled()) return abort_error(env, nullptr);
  napi_value value = plain_error(env, status_name(error.status), error.error.reason);
  if (value == nullptr) return nullptr;
  // Argument errors carry their status alone; an operation's failure says why.
  if (error.status == status::kGenericFailure) add_reason(env, value, error.error.kind);
  add_system_call_details(env, value, error.error);
  return value;
}

void throw_call_error(napi_env env, AddonError error) noexcept {
  // Status 10 says the failed call left its exception pending; that one is to reach the caller, so
  // no second Error is made here.
  if (error.status == status::kPendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    // An exception that is already pending wins over the error passed in, which is dropped.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  napi_value value = error_to_value(env, std::move(error));
  if (value != nullptr) napi_throw(env, value);
}

}  // namespace bindelta
